#pragma once
// The service's connection to the file-system filter driver through QORFLT.DLL: registers the
// driver callbacks, starts, stops and restarts the library's scanner over its table of engines,
// and offers the command pipe cache invalidation and the on-demand scan-and-delete.
//
// Locks (annotated, so the compiler checks them): m_lifecycle_lock guards m_started,
// m_stopping, m_restarting and m_restarted, and
// m_lifecycle_changed wakes its waiters (Stop waiting for a restart, a restart's back-off). It
// is never held while the engine table's lock is taken or a library function is called.
// m_on_demand_lock is taken before the table's lock, by ScanAndDeleteFile only. The engine
// table guards itself (see EngineTable).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/annotated_locks.h"
#include "clean_verdicts.h"
#include "engine/engine_table.h"

class BlackListManager;
class OasvcClientPipe;
class ScannerEngine;

class MiniDriverInterface {
public:
    static constexpr int kScanningSlots = EngineTable::kScanningSlots;
    static constexpr int kOnDemandSlot = EngineTable::kOnDemandSlot;
    static constexpr int kEngineSlots = EngineTable::kEngineSlots;

    MiniDriverInterface();
    // Releases the engines; does not stop the scanner (callers Stop first).
    virtual ~MiniDriverInterface();

    // Lent pointers, handed on to every engine; set before Start.
    void SetBlackList(BlackListManager* black_list);
    void SetClientPipe(OasvcClientPipe* client_pipe);

    // 0, or the code of the failing step (negative, or passed on from the engine table).
    int32_t Start() EXCLUDES(m_lifecycle_lock);
    // Stops the scanner and the driver and releases the engines; always 0. From its start on no
    // scanner-stop restart begins; it waits for one under way, and no driver callback runs
    // once it has returned. A slot whose scan does not return is abandoned after
    // EngineTable::kReleaseWaitMs and logged.
    int32_t Stop() EXCLUDES(m_lifecycle_lock);

    // The engine of scanning slot thread_index, or null; for observation only (the engine can
    // be released at any time: callers use EngineTable::UseEngine).
    ScannerEngine* GetScanEngine(uint32_t thread_index);
    // Makes the driver forget its cached verdict for an ANSI path. 0 or negative.
    int32_t InvalidateCacheEntry(const char* path);
    // Scans an ANSI path on the on-demand engine and deletes it when infected. 0 or negative;
    // -5, deleting nothing, for any status but infected (a threat name alone is not enough);
    // -6 refuses, deleting nothing, a path that names no one file exactly (IsExactAnsiPath), an
    // object that is no plain file, or a path that leads to it through a link or junction, or
    // no longer leads to it once scanned. Concurrent callers take turns.
    int32_t ScanAndDeleteFile(const char* path) EXCLUDES(m_on_demand_lock);
    // What the self-test found.
    enum SelfTestResult {
        SELF_TEST_DETECTED,      // the engine named the standard test file infected
        SELF_TEST_NOT_DETECTED,  // a completed scan found nothing, or a status not known
        SELF_TEST_SCAN_FAILED,   // the scan did not complete
        SELF_TEST_NO_ENGINE,     // the on-demand slot has no engine
        SELF_TEST_NO_SAMPLE,     // the test file could not be written (*error says why)
    };
    // Proves the engines detect: scans the standard test file, written in folder, on the
    // on-demand engine, which reads the same database as the scanning ones. The sample is
    // never listed, reported or remembered. Takes turns with ScanAndDeleteFile.
    SelfTestResult SelfTest(const std::wstring& folder, DWORD* error) EXCLUDES(m_on_demand_lock);
    // Hands the suite's own executables to the library as trusted. 0, -1 or -2.
    int32_t RegisterTrustedProcesses();

    bool IsStarted() const EXCLUDES(m_lifecycle_lock);
    // A scanner-stop ended scanning until the next start (see DriverCallbacks::OnScannerStop).
    bool ScanningEnded() const { return m_scanning_ended.load(); }
    // The black list the verdicts are decided with (lent).
    BlackListManager* BlackList() const { return m_black_list; }
    // The engines the callbacks scan on.
    EngineTable& Engines();
    const EngineTable& Engines() const;
    // Renews the engines (EngineTable::RenewEngines), then makes the library forget every clean
    // answer it may have kept since the renewal before, so that the new engines scan those
    // files at their next access; *forgotten, when given, counts them.
    EngineTable::Renewal RenewEngines(size_t* forgotten = nullptr);
    // The clean answers the library may keep, recorded by the scan-request callback.
    CleanVerdictRecord& CleanVerdicts();

    // Back-off of the scanner-stop restart: first wait and longest wait between attempts.
    static constexpr DWORD kFirstRetryDelayMs = EngineTable::kFirstRetryDelayMs;
    static constexpr DWORD kLongestRetryDelayMs = EngineTable::kLongestRetryDelayMs;

private:
    friend class DriverCallbacks;

    // The scanner-stop restart: false when a stop has begun (nothing may be restarted then);
    // otherwise Stop waits until EndRestart.
    bool BeginRestart() EXCLUDES(m_lifecycle_lock);
    void EndRestart() EXCLUDES(m_lifecycle_lock);
    // Starts again until it works or a stop begins, waiting longer after each failure; logs a
    // failure and the protection coming back. Engines that cannot be made do not hold the
    // scanner back: their slots deny what the black list does not block until they are repaired.
    void RestartUntilStarted() EXCLUDES(m_lifecycle_lock);
    // Waits up to delay_ms; false when a stop began.
    bool WaitUnlessStopping(DWORD delay_ms) EXCLUDES(m_lifecycle_lock);
    void SetStarted(bool started) EXCLUDES(m_lifecycle_lock);
    // The library said scanning has ended for good (a scanner-stop that keeps it stopped):
    // accesses until the next start are answered by the documented rule, not as failed scans.
    void SetScanningEnded(bool ended) { m_scanning_ended.store(ended); }

    // Start's steps, without making restarts possible again; a restart fills what engines it
    // can and leaves the rest to the table's repair.
    int32_t StartConnection(bool restarting) EXCLUDES(m_lifecycle_lock);
    int32_t RegisterCallbacks();
    int32_t ApplyStartSettings();
    void RunStopSequence();

    OasvcClientPipe* m_client_pipe;
    EngineTable m_engines;
    BlackListManager* m_black_list;
    mutable SrwLock m_lifecycle_lock;
    bool m_started GUARDED_BY(m_lifecycle_lock);
    CONDITION_VARIABLE m_lifecycle_changed;
    bool m_stopping GUARDED_BY(m_lifecycle_lock);
    bool m_restarting GUARDED_BY(m_lifecycle_lock);
    // A restart ran since the last Stop: the library may be running even when not started.
    bool m_restarted GUARDED_BY(m_lifecycle_lock);
    // The one on-demand engine serves one caller at a time.
    SrwLock m_on_demand_lock;
    std::atomic<bool> m_scanning_ended{false};
    CleanVerdictRecord m_clean_verdicts;
};
