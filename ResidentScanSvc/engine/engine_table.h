#pragma once
// The six engines of the filter connection, one per slot: making them, lending them to scans,
// replacing one whose call faulted, repairing a slot whose engine could not be made, renewing
// them all (so that they read the engine's database again), releasing them all, and reloading the
// engine library between two tables.
//
// Locks: m_lock (exclusive only; an annotated SrwLock, so the compiler checks it) guards every
// field below it, including each slot's occupant and its count of users, and is held only for
// a few steps: never across an engine call, the engine library's load or reload, an event, or a
// wait other than on m_changed or for a repair thread that has ended. It is never taken while a
// caller holds the black-list lock. m_changed wakes the waiters of m_lock: a release waiting for
// a slot's users to leave, the repair thread's back-off, and an access waiting for the engine
// being made in place of a faulted one. An engine call holds only the library's lock, shared; a
// user holds no lock at all while it uses an engine, so a stuck call holds only its own slot.
#include <windows.h>

#include "common/annotated_locks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

class OasvcClientPipe;
class ScannerEngine;

class EngineTable {
public:
    // Slots 0 to 4 serve the library's scanner threads of the same index; slot 5 is the
    // on-demand engine of scan-and-delete.
    static constexpr int kScanningSlots = 5;
    static constexpr int kOnDemandSlot = 5;
    static constexpr int kEngineSlots = 6;

    // Back-off of a slot's repair: first wait and longest wait between attempts.
    static constexpr DWORD kFirstRetryDelayMs = 1000;
    static constexpr DWORD kLongestRetryDelayMs = 60000;
    // How long Release waits, for all slots together, for scans to leave their engines; a slot
    // whose scan is still inside then is abandoned.
    static constexpr DWORD kReleaseWaitMs = 5000;
    // How long a reload after engine faults waits for the scans still inside the engines it
    // took out, while every slot answers without a scan, and how often it looks.
    static constexpr DWORD kWornReloadWaitMs = 250;
    static constexpr DWORD kWornReloadPollMs = 5;
    // How long an access waits for the engine being made in place of its slot's faulted one (or
    // for every slot's, in a reload after faults) before it is answered without a scan.
    static constexpr DWORD kMadeWaitMs = 2000;

    EngineTable();
    // Ends the repairs and releases the engines.
    ~EngineTable();
    EngineTable(const EngineTable&) = delete;
    EngineTable& operator=(const EngineTable&) = delete;

    // Lent pointers, handed on to every engine; set before the first Fill.
    void SetClientPipe(OasvcClientPipe* client_pipe);

    // Makes an engine for every empty slot, keeping an engine put into a slot meanwhile; 0, or
    // the code of the engine that failed to initialise (-5 for the on-demand one). On a
    // failure every engine is released and the table is gone. While a reload of the library
    // waits or runs, a made engine is not placed: its slot is left to the repair.
    int32_t Fill();
    // As Fill, but keeps what it made: a slot left empty answers without a scan and is repaired
    // in the background. Returns the code of the first failure, 0 when no engine failed.
    int32_t FillOrRepair();
    // Empties every slot at once (accesses then find no engine and are answered at once),
    // waits up to kReleaseWaitMs for the scans still inside, and releases the engines. A slot
    // whose scan does not come back in time is abandoned: its engine is never called again and
    // is freed by its last user; the slot is logged. The table is gone once the engine library
    // confirmed its shutdown. Returns the abandoned slots, one bit each.
    uint32_t Release();
    // Reloads the engine library when it is due, the table holds no engine and no engine call
    // is under way anywhere; true when it reloaded. A fault past the bound of abandoned
    // instances also reloads it, without waiting for a restart.
    bool ReloadLibraryIfDue();

    // What RenewEngines did, one bit a slot.
    struct Renewal {
        uint32_t renewed = 0;  // a new engine took the old one's place
        uint32_t failed = 0;   // no new engine could be made: the old one scans on
        // The code of the first slot whose new engine failed to initialise; 0 when none did
        // (a slot may also fail for lack of memory).
        int32_t first_failure = 0;
    };
    // Slot by slot, makes a new engine (which reads the engine's database afresh) and puts it
    // in the place of the slot's engine, while the other slots scan on. The old engine is freed
    // at once, or by its last user when a scan is inside it: that scan ends on it, the slot's
    // next use gets the new one. A slot whose new engine cannot be made keeps its old one. A
    // slot without an engine meanwhile is left to its repair or fill, which makes a new one.
    Renewal RenewEngines();
    // Changes at the start and at the end of each RenewEngines: a scan that saw it change ran, or
    // may have run, on an engine of before the renewal.
    uint32_t Renewals() const { return m_renewals.load(); }

    // Calls use(engine) with the engine of a slot, which stays valid meanwhile, and replaces
    // the engine afterwards when one of its calls faulted. False, and use is not called, when
    // the slot has no engine (after up to kMadeWaitMs while one is being made after a fault). Holds
    // no lock during use. An engine whose call faulted is taken out of its slot, abandoned (never
    // called again, freed once its last user left) and replaced; the fault is logged.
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
    // Asks every engine's running scan to end; an engine asked while idle ends its next scan
    // at once (for engines about to be released).
    void RequestStopAll();
    // Cuts only the scans under way, leaving every engine ready for the next one.
    void CancelRunningScans();
    // Cuts the scan under way on a slot: on its engine, or on one taken out of the slot while
    // the scan was inside (a reload after faults, a renewal), which the slot's scanner thread
    // may still be in.
    void CancelScanOf(int slot);
    // Waits up to kReleaseWaitMs, for all slots together, for the scans under way to leave
    // their engines. An engine whose scan stays inside is abandoned and logged, and a new one
    // takes its place (or the slot is left to its repair), so that no two scanner threads ever
    // share an engine after a restart. Returns the abandoned slots, one bit each.
    uint32_t ReplaceEnginesStillInUse();

    // Repairs may run (again) after EndRepairs.
    void AllowRepairs();
    // Ends the repair thread and forgets the marked slots; no repair starts until AllowRepairs.
    void EndRepairs();

    // For observation only: whether the table exists, and the engine of a slot (or null).
    bool Exists() const;
    ScannerEngine* EngineIn(int slot) const;

    // Runs between the making of a replacement, repair or renewal engine and its placing in the
    // table.
    void SetBeforePlacingForTesting(std::function<void(int slot)> hook);

private:
    // One engine in a slot, with the count of users inside it. Once taken out of its slot
    // while users are still inside, it is stranded: the last user to leave frees it.
    struct Occupant;
    class Lease;

    // The slots to fill and, when all_or_nothing, the failure handling of Fill.
    int32_t FillSlots(bool all_or_nothing);
    // A new, initialised engine for a slot in *made; non-zero: it failed and was freed.
    int32_t Prepare(int slot, std::unique_ptr<Occupant>* made);
    // Runs the hook of SetBeforePlacingForTesting, if any.
    void RunBeforePlacing(int slot) const;
    // Whether made may go into a slot: no reload under way or waiting for the library, and its
    // engine belongs to the loaded library. m_lock held.
    bool PlaceableLocked(const Occupant& made) const REQUIRES(m_lock);
    // Puts an occupant into an empty slot; false (the caller keeps it) when there is no table,
    // the slot is taken, or its engine belongs to an engine library since unloaded.
    bool Place(int slot, std::unique_ptr<Occupant>* made);
    // Puts an occupant in the place of the slot's, which the caller gets in *replaced when no
    // user is inside it (otherwise it is stranded); false (the caller keeps made) when there is
    // no table, the slot is empty, or made's engine belongs to an engine library since unloaded.
    bool Exchange(int slot, std::unique_ptr<Occupant>* made, std::unique_ptr<Occupant>* replaced);
    // Takes an occupant out of its slot: the caller gets it when no user is inside, otherwise
    // it is stranded. m_lock held.
    std::unique_ptr<Occupant> DetachLocked(int slot) REQUIRES(m_lock);
    // A user leaves; the last user of a stranded occupant frees it.
    void Leave(Occupant* occupant);
    // Takes a stranded occupant off its slot's list. m_lock held.
    void UnlinkStrandedLocked(Occupant* occupant) REQUIRES(m_lock);
    // Frees the faulted occupant UseEngine took out of its slot (when no other user is inside)
    // and puts a new engine in; logs it. UseEngine marked the slot for repair before anything
    // that can fail, so a slot left empty by any failure is retried with back-off until it
    // scans again or the repairs end. Waits for no scan; while another thread's reload after
    // faults makes the slot's engine, waits up to kMadeWaitMs for it. Past the bound of abandoned
    // instances it reloads the library instead (ReloadWornLibrary).
    void ReplaceFaulted(int slot, std::unique_ptr<Occupant> faulted, DWORD fault);
    // Empties every slot, reloads the library when no call is inside it and makes every engine
    // anew: the memory of abandoned instances comes back without a restart. Slots are answered
    // without a scan meanwhile; a slot that cannot be filled is left marked for repair. *marked
    // tells whether it counted itself a maker of every slot, which the caller undoes.
    void ReloadWornLibrary(bool* marked);
    // The slot's engine, waiting up to kMadeWaitMs while one is being made in place of a faulted
    // one: an access then gets a scan rather than an answer without one.
    Occupant* WaitWhileMadeLocked(int slot) REQUIRES(m_lock);
    // Forgets the repair marks of slots that hold an engine and starts the repair thread for
    // the others.
    void SettleRepairsLocked() REQUIRES(m_lock);
    // Past the bound of abandoned instances, and not within a bound's worth of faults of a
    // reload that could not be made.
    bool WornReloadDue();
    // Frees an engine that no scan can reach any more: released without a grace wait (its
    // initialisation undone; *shutdown, when given, tells whether the library confirmed its
    // shutdown), or abandoned when one of its calls faulted or it was given up
    // (ScannerEngine::Abandon).
    static void Destroy(std::unique_ptr<Occupant> occupant, BOOLEAN* shutdown);

    // Waits, until kReleaseWaitMs after begun, for the users inside occupant (read again at each
    // wake) to leave; false when some are still inside then. m_lock held.
    bool WaitUntilLeftLocked(const std::unique_ptr<Occupant>& occupant, DWORD begun)
        REQUIRES(m_lock);
    // Abandons the engine of a slot whose scan stays inside and puts made in its place (or marks
    // the slot for repair when made is null); false when the scan left meanwhile.
    bool ReplaceStuck(int slot, std::unique_ptr<Occupant>* made);
    // Logs the slots whose engine did not return from a scan.
    static void ReportAbandoned(uint32_t slots);
    // Calls act on the engine of every slot that has one, each held meanwhile, without UseEngine's
    // replacement: an engine that faults here is abandoned by the release or replaced at its next
    // use.
    void ForEachEngine(void (*act)(ScannerEngine* engine));

    // Marks the slot and starts the repair thread unless one runs or repairs ended. Never
    // throws: a thread that cannot start is started by the next mark or access of the slot.
    void ScheduleRepair(int slot);
    void StartRepairerLocked() REQUIRES(m_lock);
    void RepairSlots();
    // Waits up to delay_ms; false when the repairs end.
    bool WaitUnlessRepairsEnd(DWORD delay_ms);
    // True when the slot holds an engine again (made here, or put in by someone else), or no
    // longer needs one (the table is gone: the next fill makes every engine anew).
    bool RepairSlot(int slot);

    OasvcClientPipe* m_client_pipe;
    mutable SrwLock m_lock;
    CONDITION_VARIABLE m_changed;
    bool m_exists GUARDED_BY(m_lock);
    // An occupant's count of users and its stranded mark are guarded by m_lock too (the
    // analysis cannot name the table's lock from inside Occupant).
    std::unique_ptr<Occupant> m_slots[kEngineSlots] GUARDED_BY(m_lock);
    // Slots waiting for a new engine (one bit each), and the thread retrying them; m_repairing
    // is cleared by the thread as its last step.
    uint32_t m_slots_to_repair GUARDED_BY(m_lock);
    bool m_repairing GUARDED_BY(m_lock);
    bool m_repairs_ended GUARDED_BY(m_lock);
    std::thread m_repairer GUARDED_BY(m_lock);
    // The count of abandoned instances at which a reload after faults is tried again.
    uint32_t m_next_worn_reload GUARDED_BY(m_lock);
    // Reloads after faults are held off for lack of thread-local storage indexes (reported once
    // until a reload is made again).
    bool m_reloads_held_for_tls GUARDED_BY(m_lock);
    // Per slot, how many replacements or reloads after faults are making its engine now; an
    // access to the empty slot waits for them (WaitWhileMadeLocked).
    int m_makers[kEngineSlots] GUARDED_BY(m_lock);
    // Per slot, the occupants taken out while users were inside, linked by next_stranded.
    Occupant* m_stranded[kEngineSlots] GUARDED_BY(m_lock);
    // Reloads after faults that emptied the slots and wait for the library: an engine placed
    // meanwhile (another slot's replacement, a repair) would hold the reload off, so none is.
    int m_worn_reloads GUARDED_BY(m_lock);
    // Set while the engine library is reloaded outside m_lock: no engine is placed meanwhile.
    bool m_reloading GUARDED_BY(m_lock);
    // Read and changed atomically (std::atomic_load/atomic_store), as tests change it while
    // engine threads run.
    std::shared_ptr<const std::function<void(int)>> m_before_placing;
    std::atomic<uint32_t> m_renewals{0};
};
