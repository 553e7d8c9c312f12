#pragma once
// One instance of the scanning engine (SCAN.DLL): initialise, release, stop request, and scans
// by handle (on access: what became of the scan, which VerdictPolicy decides on), by name (on
// demand) and by drive root.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "common/annotated_locks.h"
#include "scan_outcome.h"

class OasvcClientPipe;

class ScannerEngine {
public:
    // Post-scan action that makes ScanFile delete a file the engine named a threat in.
    static constexpr int32_t ACTION_DELETE = 5;

    ScannerEngine();
    // Does not touch the engine library: owners call Release first.
    virtual ~ScannerEngine();

    void SetClientPipe(OasvcClientPipe* client_pipe);
    int32_t GetAction() const;
    void SetAction(int32_t action);

    // 0, or a non-zero code; does nothing and returns 0 when an instance exists. on_demand sets
    // engine option 87 on the new instance.
    int32_t Initialize(bool on_demand);
    // 0, or -1 when the instance could not be destroyed (instance and flag then untouched). When
    // shutdown is given it receives whether the engine library confirmed its shutdown.
    int32_t Release(BOOLEAN* shutdown);
    // Release for an engine that no scan can reach any more: nothing to stop or wait for.
    int32_t ReleaseIdle(BOOLEAN* shutdown);
    // Asks a running scan on this instance to end; safe from any thread. Returns 0.
    int32_t RequestStop();
    // Asks the scan of ScanHandle to end, when one is under way; a cancel that comes while no
    // scan runs is dropped, so it cannot cut short the next one. Safe from any thread.
    void CancelScan();

    // The code of the processor fault the engine raised in a call of this wrapper, 0 when none
    // did. The call was answered as a failed one; from then on no call of this wrapper reaches
    // the engine (not even a stop request or Release): the instance is abandoned and replaced.
    DWORD FaultCode() const;
    // The fault code of a call refused because the instance belongs to an engine library since
    // unloaded: no processor fault, but the instance is as useless and is replaced the same way.
    static constexpr DWORD FAULT_STALE_GENERATION = 0xE0000001;
    // The fault code of an instance its owner gave up while a call was stuck inside it.
    static constexpr DWORD FAULT_ABANDONED = 0xE0000002;
    // No call of this wrapper reaches the engine any more (FaultCode then answers
    // FAULT_ABANDONED unless a fault came first); safe from any thread.
    void Abandon();
    // The engine library's generation the instance was made under (0 before Initialize).
    uint32_t Generation() const;

    // Scans the open file in *handle_cell (quick: the engine's quick mode) and tells what became
    // of the scan; the cell holds 0 once the engine call has returned. The threat name is copied
    // into the outcome before the call returns. No instance or no cell: not completed.
    ScanOutcome ScanHandle(HANDLE* handle_cell, const wchar_t* path, uint32_t pass_on, bool quick);
    // Scans the file an ANSI path names; the threat name goes into name (cut to length - 1), and
    // an infection found is reported in *status as SCAN_STATUS_DONE. With ACTION_DELETE a file
    // whose status is SCAN_STATUS_DONE is deleted, and no other. The file is opened once and
    // scanned and deleted through that handle; SCAN_FILE_REFUSED when it is no plain file that the
    // path names without a link or junction on the way, before the scan or just before the delete.
    // 0 or a negative code.
    int32_t ScanFile(const char* path, int32_t* status, int32_t* extra, char* name, int32_t length);
    static constexpr int32_t SCAN_FILE_REFUSED = -10;
    // Scans a drive root such as L"C:\\"; the engine's status goes to *status. 0 or negative.
    int32_t ScanVolume(const wchar_t* root, int32_t* status);

private:
    // Runs one engine call with the engine's faults and C++ exceptions contained; both answer as
    // a failing engine (SCAN_E_FAILURE), as does a call refused because the instance faulted
    // before or belongs to an engine library since unloaded (FAULT_STALE_GENERATION).
    template <typename Call>
    uint32_t CallEngine(Call call);
    // The on-demand scan of an open file: 0, or -8 when the engine call failed.
    int32_t ScanOpenFile(HANDLE file, const wchar_t* path, int32_t* status, int32_t* extra,
                         const wchar_t** threat_name);
    // What the engine's answer to a scan by handle means; named holds the threat name copied.
    ScanOutcome Outcome(uint32_t result, uint32_t status, ScanOutcome named) const;
    // Sets (1) or takes back (0) the instance's stop option.
    void SetEngineStop(int32_t value) REQUIRES(m_scan_lock);

    uintptr_t m_instance;
    OasvcClientPipe* m_client_pipe;
    int32_t m_action;
    std::atomic<DWORD> m_fault;
    // The engine library's generation the instance was made under.
    uint32_t m_generation;
    // Held while a stop is set on the instance or taken back, so the two never cross. A scan
    // takes it only when it finds a stop to take back: marking the state is atomic.
    SrwLock m_scan_lock;
    // SCAN_RUNNING: ScanHandle's engine call is under way; STOP_SET: a stop was set on the
    // instance and not yet taken back.
    static constexpr uint32_t SCAN_RUNNING = 1;
    static constexpr uint32_t STOP_SET = 2;
    std::atomic<uint32_t> m_scan_state;
};
