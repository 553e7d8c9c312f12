#pragma once
// The real long-lived components of the service, owned by the run loop.
#include "svc_protection.h"
#include "svc_run_loop.h"
#include "svc_scan_settings.h"
#include "svc_self_test_job.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BlackListManager;
class BlackListWriter;
class MiniDriverInterface;
class OasvcClientPipe;
class OasvcServerPipe;

// Starts the command pipe server's thread, which is never joined. 0, or -1 when the thread
// could not be created.
int SvcStartPipeServer(OasvcServerPipe* server);

class SvcServiceComponents : public SvcComponents {
public:
    SvcServiceComponents();
    ~SvcServiceComponents() override;

    SvcServiceComponents(const SvcServiceComponents&) = delete;
    SvcServiceComponents& operator=(const SvcServiceComponents&) = delete;

    // Makes the command pipe server and its first instance; its thread starts later.
    void ClaimPipeNames() override;
    void StartEventLogger() override;
    void StopEventLogger() override;
    void Build() override;
    // Publishes when it starts and what it did once the settings and engines are in force.
    void ReloadSettings() override;
    // Publishes the phase and judges the protection anew.
    void PublishPhase(SvcPhase phase) override;
    void RefreshProtection() override;
    std::wstring MissingPlatformLibrary() override;
    std::wstring EvaluationStandIns() override;
    int32_t StartFilter() override;
    int StartPipeServer() override;
    bool HasFilter() const override { return m_filter != nullptr; }
    bool HasPipeServer() const override { return m_server != nullptr; }
    bool HasBlackList() const override { return m_black_list != nullptr; }
    int32_t StopFilter() override;
    void StopPipeServer() override;
    // Ends the write-behind, writing what it had pending, and saves the list.
    int32_t SaveBlackList() override;
    void DestroyFilter() override;
    void DestroyPipeServer() override;
    void DestroyClientPipe() override;
    void DestroyBlackList() override;

    // How long the run loop waits for the self-test's scan; one that takes longer is a failed
    // self-test, and the filter connection is not freed while it is inside.
    static constexpr DWORD kSelfTestWaitMs = 5000;
    // How long the stop waits for the command pipe's requests. The stop ends their I/O at once,
    // and the filter's stop before it gave every engine user 5 s: a request still inside then is
    // in an engine call that does not return.
    static constexpr DWORD kPipeStopWaitMs = 5000;

private:
    void MakePipeServer();
    void StartListWriter();
    void DestroyListWriter();
    // Reads the scan settings, writes one event naming the values not applied as written (their
    // descriptions in *refused), and puts them in force.
    SvcScanSettings ReadAndApplyScanSettings(std::vector<std::wstring>* refused);

    // Scans the standard test file on an engine and notes what it found, and the signature
    // database the engines read.
    void RunSelfTest(int engines, DWORD now_ms);
    // The filter connection's part of the facts.
    void AddFilterFacts(SvcProtectionFacts* facts) const;
    // Frees *part, or leaves it in memory when a pipe request left at the stop may still use it.
    template <typename Part>
    void FreeUnlessInUse(std::unique_ptr<Part>* part);

    SvcPhase m_phase = SVC_PHASE_STARTING;
    // Whether the platform libraries are the evaluation stand-ins; known from Build on.
    bool m_evaluation = false;
    SvcProtectionMonitor m_protection;
    // A command pipe request did not end at the stop: the parts it uses are never freed.
    bool m_pipe_request_left = false;
    SvcSelfTestJob m_self_test;
    std::wstring m_database_time;
    std::wstring m_database_version;

    // The settings in force, to tell what a reload changes.
    SvcScanSettings m_scan_settings;

    // In the order they are made; destroyed in the run loop's order (Destroy*), the filter
    // connection first.
    std::unique_ptr<BlackListManager> m_black_list;
    std::unique_ptr<BlackListWriter> m_list_writer;
    std::unique_ptr<OasvcClientPipe> m_client_pipe;
    std::unique_ptr<MiniDriverInterface> m_filter;
    std::unique_ptr<OasvcServerPipe> m_server;
};
