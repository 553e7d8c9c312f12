#pragma once
// The service's connection to the file-system filter driver through QORFLT.DLL: registers the
// driver callbacks, owns the six scanning engines, starts and stops the library's scanner, and
// offers the command pipe cache invalidation and the on-demand scan-and-delete.
#include <windows.h>

#include <cstdint>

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
    // Stops the scanner and the driver and releases the engines; always 0.
    int32_t Stop();

    // The engine of scanning slot thread_index, or null. Only a caller inside an EngineUse may
    // use the engine it gets: the scanner-stop callback can release the engines at any time.
    ScannerEngine* GetScanEngine(uint32_t thread_index);
    // Makes the driver forget its cached verdict for an ANSI path. 0 or negative.
    int32_t InvalidateCacheEntry(const char* path);
    // Scans an ANSI path on the on-demand engine and deletes it when infected. 0 or negative.
    // Concurrent callers take turns.
    int32_t ScanAndDeleteFile(const char* path);
    // Hands the suite's own executables to the library as trusted. 0, -1 or -2.
    int32_t RegisterTrustedProcesses();

    // 0, or the code of the engine that failed to initialise (the table is then gone).
    int32_t CreateEngines();
    // Releases and destroys every engine; frees the table once the engine library has shut down.
    void ReleaseEngines();

    bool IsStarted() const;
    // The engine table (six slots), or null; for observation only.
    ScannerEngine* const* GetEngineTable() const;

    // Holds off ReleaseEngines while an engine of the table is in use; while it exists the
    // engines given by GetScanEngine stay valid.
    class EngineUse {
    public:
        explicit EngineUse(MiniDriverInterface* owner);
        ~EngineUse();
        EngineUse(const EngineUse&) = delete;
        EngineUse& operator=(const EngineUse&) = delete;

    private:
        MiniDriverInterface* m_owner;
    };

private:
    friend class DriverCallbacks;

    int32_t RegisterCallbacks();
    int32_t ApplyStartSettings();
    void RunStopSequence();
    int32_t CreateEngine(int slot, bool on_demand);
    void DestroyAllEngines();
    void RequestStopAll();

    OasvcClientPipe* m_client_pipe;
    ScannerEngine** m_engines;
    BlackListManager* m_black_list;
    bool m_started;
    // Shared by engine users, exclusive while the table changes.
    SRWLOCK m_table_lock;
    // The one on-demand engine serves one caller at a time.
    SRWLOCK m_on_demand_lock;
};
