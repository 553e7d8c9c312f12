#pragma once
// The service's connection to the file-system filter driver through QORFLT.DLL: registers the
// driver callbacks, owns the six scanning engines, starts and stops the library's scanner, and
// offers the command pipe cache invalidation and the on-demand scan-and-delete.
#include <windows.h>

#include <cstdint>
#include <thread>
#include <type_traits>

class BlackListManager;
class OasvcClientPipe;
class ScannerEngine;

class MiniDriverInterface {
public:
    // Slots 0 to 4 serve the library's scanner threads of the same index; slot 5 is the
    // on-demand engine of ScanAndDeleteFile.
    static constexpr int kScanningSlots = 5;
    static constexpr int kOnDemandSlot = 5;
    static constexpr int kEngineSlots = 6;

    MiniDriverInterface();
    // Releases the engines; does not stop the scanner (callers Stop first).
    virtual ~MiniDriverInterface();

    // Lent pointers, handed on to every engine; set before Start.
    void SetBlackList(BlackListManager* black_list);
    void SetClientPipe(OasvcClientPipe* client_pipe);

    // 0, or the code of the failing step (negative, or passed on from CreateEngines).
    int32_t Start();
    // Stops the scanner and the driver and releases the engines; always 0. From its start on no
    // scanner-stop restart begins; it waits for one under way, and no driver callback runs
    // once it has returned.
    int32_t Stop();

    // The engine of scanning slot thread_index, or null. Only a caller inside UseEngine may use
    // the engine it gets: the scanner-stop callback can release the engines at any time.
    ScannerEngine* GetScanEngine(uint32_t thread_index);
    // Makes the driver forget its cached verdict for an ANSI path. 0 or negative.
    int32_t InvalidateCacheEntry(const char* path);
    // Scans an ANSI path on the on-demand engine and deletes it when infected. 0 or negative;
    // -5, deleting nothing, for any status but infected (a threat name alone is not enough);
    // -6 refuses, deleting nothing, a path that names no one file exactly (IsExactAnsiPath), an
    // object that is no plain file, or a path that leads to it through a link or junction, or
    // no longer leads to it once scanned. Concurrent callers take turns.
    int32_t ScanAndDeleteFile(const char* path);
    // Hands the suite's own executables to the library as trusted. 0, -1 or -2.
    int32_t RegisterTrustedProcesses();

    // 0, or the code of the engine that failed to initialise (the table is then gone). Fills the
    // empty slots in one step at the end, keeping an engine put into a slot meanwhile.
    int32_t CreateEngines();
    // Releases and destroys every engine; frees the table once the engine library has shut down.
    // Accesses meanwhile find no engine and are answered at once; each slot waits only for the
    // scan under way on it, and the engines' stop waits run outside every lock.
    void ReleaseEngines();
    // Takes an engine whose call faulted out of its slot, abandons it (it is never called again)
    // and puts a new one in; logs it. When no new engine can be made, the slot is retried with
    // back-off until it scans again or a stop begins. Does nothing when the slot no longer
    // holds that engine. Waits for no scan on another slot.
    void ReplaceFaultedEngine(int slot, ScannerEngine* faulted);
    // Calls use(engine) with the engine of a slot (scanning slots and the on-demand slot), which
    // stays valid meanwhile, and replaces the engine afterwards when one of its calls faulted.
    // False, and use is not called, when the slot has no engine.
    template <typename Use>
    bool UseEngine(int slot, Use&& use) {
        return UseEngineWith(
            slot,
            [](ScannerEngine* engine, void* context) {
                (*static_cast<std::remove_reference_t<Use>*>(context))(engine);
            },
            &use);
    }
    bool UseEngineWith(int slot, void (*use)(ScannerEngine* engine, void* context), void* context);

    bool IsStarted() const;
    // The engine table (six slots), or null; for observation only.
    ScannerEngine* const* GetEngineTable() const;

    // Back-off of the scanner-stop restart and of a slot's new engine: first wait and longest
    // wait between attempts.
    static constexpr DWORD kFirstRetryDelayMs = 1000;
    static constexpr DWORD kLongestRetryDelayMs = 60000;

private:
    friend class DriverCallbacks;

    // The scanner-stop restart: false when a stop has begun (nothing may be restarted then);
    // otherwise Stop waits until EndRestart.
    bool BeginRestart();
    void EndRestart();
    // Starts again until it works or a stop begins, waiting longer after each failure; logs a
    // failure and the protection coming back.
    void RestartUntilStarted();
    // Waits up to delay_ms; false when a stop began.
    bool WaitUnlessStopping(DWORD delay_ms);
    void SetStarted(bool started);

    // Start's steps, without making restarts possible again.
    int32_t StartConnection();
    int32_t RegisterCallbacks();
    int32_t ApplyStartSettings();
    void RunStopSequence();
    // A new, initialised engine for a slot in *engine; non-zero: it failed and was destroyed.
    int32_t PrepareEngine(ScannerEngine** engine, int slot);
    // Puts engine into an empty slot of the table; false when there is no table or the slot is
    // taken (the caller keeps the engine).
    bool PlaceEngine(int slot, ScannerEngine* engine);
    // Takes the engine out of a slot (null when empty), once the scan under way on it ended.
    ScannerEngine* TakeEngine(int slot);
    // Releases and destroys engines that no scan can reach any more, without a grace wait; an
    // engine whose call faulted is abandoned instead, never called again.
    static void DestroyEngines(ScannerEngine** engines, BOOLEAN* shutdown);
    void RequestStopAll();
    // Reloads the engine library when it is due and the table holds no engine.
    void ReloadEngineLibraryIfDue();

    // Slot repair: marks the slot and starts the repair thread unless one runs or a stop has
    // begun. The thread retries the marked slots with back-off until each scans again.
    void ScheduleSlotRepair(int slot);
    void RepairSlots();
    // True when the slot holds an engine again (made here, or put in by someone else), or no
    // longer needs one (the table is gone: a restart makes every engine anew).
    bool RepairSlot(int slot);
    // Ends the repair thread and forgets the marked slots.
    void EndSlotRepairs();

    OasvcClientPipe* m_client_pipe;
    ScannerEngine** m_engines;
    BlackListManager* m_black_list;
    bool m_started;
    // Guards m_started, m_stopping and m_restarting; m_lifecycle_changed wakes their waiters.
    mutable SRWLOCK m_lifecycle_lock;
    CONDITION_VARIABLE m_lifecycle_changed;
    bool m_stopping;
    bool m_restarting;
    // A restart ran since the last Stop: the library may be running even when not started.
    bool m_restarted;
    // The slots' engines; m_engines points at them while the table exists. A slot's engine
    // changes only under m_table_lock (shared or exclusive) and its slot lock (exclusive), so
    // m_table_lock held exclusively sees every slot as it stands.
    ScannerEngine* m_table[kEngineSlots];
    // Shared by the users of a slot's engine, exclusive while the engine changes; never held
    // across an engine's initialisation or release.
    SRWLOCK m_slot_locks[kEngineSlots];
    SRWLOCK m_table_lock;
    // Slots waiting for a new engine (one bit each), and the thread retrying them; guarded by
    // m_lifecycle_lock. m_repairing is cleared by the thread as its last step.
    uint32_t m_slots_to_repair;
    bool m_repairing;
    std::thread m_repairer;
    // The one on-demand engine serves one caller at a time.
    SRWLOCK m_on_demand_lock;
};
