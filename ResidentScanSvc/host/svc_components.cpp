#include "svc_components.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "blacklist/black_list_writer.h"
#include "blacklist/cipher_settings.h"
#include "engine/engine_events.h"
#include "filter/mini_driver_interface.h"
#include "common/program_folder_library.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "filter/on_access_settings.h"
#include "eventlog/svc_event_log.h"
#include "svc_folder_security.h"
#include "eventlog/svc_event_logger.h"
#include "svc_published_state.h"
#include "svc_setting_refusals.h"
#include "common/text_conversion.h"
#include "win_handles.h"

namespace {

// A command pipe that cannot be served, and its recovery, reach the event log; through the
// logging thread, since a worker that reports may still be its client, whom the log refuses.
void ReportPipeEvent(const wchar_t* message, bool error) {
    const DWORD id = error ? SVC_EVENT_ERROR : SVC_EVENT_SUCCESS;
    if (!SvcServiceEventLogger().PostTextEvent(message, id)) SvcReportEvent(message, id);
}

// The list writer's texts are narrow, in the ANSI code page like the paths they name.
std::wstring ListWriterText(const std::string& text) {
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(text.c_str());
    return wide ? std::wstring(wide.get()) : std::wstring();
}

void ReportListWriterFields(DWORD event_id, const std::vector<std::string>& fields) {
    std::vector<std::wstring> inserts;
    for (const std::string& field : fields) inserts.push_back(ListWriterText(field));
    SvcReportEventInserts(event_id, EVENTLOG_WARNING_TYPE, inserts.data(), inserts.size());
}

void ReportListWriterEvent(BlackListEventType type, const std::string& text,
                           const std::vector<std::string>& fields) {
    if (type == BLACK_LIST_EVENT_OVERFLOW || type == BLACK_LIST_EVENT_ARCHIVE_DELETED) {
        const DWORD id =
            type == BLACK_LIST_EVENT_OVERFLOW ? SVC_EVENT_LIST_OVERFLOW : SVC_EVENT_ARCHIVE_DELETED;
        ReportListWriterFields(id, fields);
        return;
    }
    const DWORD id = type == BLACK_LIST_EVENT_ERROR     ? SVC_EVENT_ERROR
                     : type == BLACK_LIST_EVENT_WARNING ? SVC_EVENT_WARNING
                                                        : SVC_EVENT_SUCCESS;
    SvcReportEvent(ListWriterText(text).c_str(), id);
}

// Older versions listed spellings of one name apart; the list now holds them as one entry, and
// the next save writes that entry alone.
void ReportMergedSpellings(size_t merged) {
    if (merged == 0) return;
    const std::wstring text = L"Quarantine file: " + std::to_wstring(merged) +
                              L" entries were other spellings of listed files and were merged "
                              L"into them (blocked kept over released, the newest detection kept)";
    SvcReportEvent(text.c_str(), SVC_EVENT_WARNING);
}

void ReportSettingsEvent(DWORD id, WORD type, std::vector<std::wstring> inserts) {
    SvcReportEventInserts(id, type, inserts.data(), inserts.size());
}

void ReportSettingsInForce(const SvcScanSettings& settings) {
    ReportSettingsEvent(SVC_EVENT_SETTINGS_IN_FORCE, EVENTLOG_INFORMATION_TYPE,
                        {SvcJoinSettingValues(settings.exclusions->Folders()),
                         SvcJoinSettingValues(settings.exclusions->Extensions()),
                         SvcJoinSettingValues(settings.exclusions->Programs()),
                         std::to_wstring(settings.max_file_megabytes),
                         SvcFailedScanAnswer(settings.deny_on_scan_failure)});
}

// One event names every value of a reading not applied as written, so an alert on it sees them
// all; their descriptions are returned.
std::vector<std::wstring> ReportRefusedSettings(const std::vector<SvcSettingRefusal>& refusals) {
    std::vector<std::wstring> refused;
    for (const SvcSettingRefusal& refusal : refusals)
        refused.push_back(SvcDescribeRefusal(refusal));
    if (!refused.empty()) {
        std::wstring text;
        for (const std::wstring& refusal : refused) text += (text.empty() ? L"" : L"; ") + refusal;
        ReportSettingsEvent(SVC_EVENT_SETTING_REFUSED, EVENTLOG_WARNING_TYPE, {text});
    }
    return refused;
}

std::wstring DescribeRenewal(const EngineTable::Renewal& renewal) {
    int renewed = 0;
    for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot)
        renewed += (renewal.renewed >> slot) & 1;
    std::wstring text = L"Signature database: engines renewed (" + std::to_wstring(renewed) +
                        L" of " + std::to_wstring(EngineTable::kEngineSlots) + L")";
    if (renewal.failed != 0) {
        text += L"; no new engine could be made for slot " +
                SvcSlotList(renewal.failed, EngineTable::kEngineSlots);
        if (renewal.first_failure != 0)
            text += L" (" + std::to_wstring(renewal.first_failure) + L")";
        text += L", its old engine scans on";
    }
    const uint32_t all = (1u << EngineTable::kEngineSlots) - 1;
    const uint32_t empty = all & ~(renewal.renewed | renewal.failed);
    if (empty != 0)
        text += L"; slot " + SvcSlotList(empty, EngineTable::kEngineSlots) +
                L" had no engine (the one made for it reads it)";
    return text;
}

}  // namespace

// The server counts its thread from before it runs, so a stop right after the start still waits
// for it instead of freeing the server under it.
int SvcStartPipeServer(OasvcServerPipe* server) {
    if (server == nullptr) return -1;
    return server->StartServerThread();
}

SvcServiceComponents::SvcServiceComponents() = default;

SvcServiceComponents::~SvcServiceComponents() {
    DestroyFilter();
    DestroyPipeServer();
    DestroyClientPipe();
    DestroyBlackList();
}

void SvcServiceComponents::MakePipeServer() {
    if (m_server != nullptr) return;
    m_server = std::make_unique<OasvcServerPipe>();
    m_server->SetEventSink(&ReportPipeEvent);
}

void SvcServiceComponents::ClaimPipeNames() {
    MakePipeServer();
    // A failure is reported by the server, whose thread tries again once it runs.
    m_server->ClaimPipe();
}

void SvcServiceComponents::StartEventLogger() {
    SvcEventLoggerSettings settings;
    std::vector<SvcSettingRefusal> refused;
    settings.detections_per_minute = SvcReadDetectionEventsPerMinute(&refused);
    ReportRefusedSettings(refused);
    // Without its thread the service runs on; its detections reach the list as ever.
    if (!SvcServiceEventLogger().Start(settings)) {
        SvcReportEvent(L"Could not start the event logging thread", SVC_EVENT_ERROR);
    }
}

void SvcServiceComponents::StopEventLogger() { SvcServiceEventLogger().Stop(); }

SvcScanSettings SvcServiceComponents::ReadAndApplyScanSettings(std::vector<std::wstring>* refused) {
    SvcScanSettings settings = SvcReadScanSettings();
    *refused = ReportRefusedSettings(SvcSettingRefusals(settings));
    SetOnAccessExclusions(settings.exclusions);
    SetOnAccessMaxFileBytes(settings.max_file_megabytes * 1024u * 1024u);
    SetOnAccessDenyOnScanFailure(settings.deny_on_scan_failure);
    SvcPublishSettingsInForce(SvcSettingsInForceText(settings));
    return settings;
}

// Nothing stops for it: accesses meanwhile are judged by the old settings or the new ones, and
// on the old engines or the new ones. The service cannot tell what an engine's database is or
// whether it changed, so every reload renews the engines.
void SvcServiceComponents::ReloadSettings() {
    SvcPublishReloadStarted();
    std::vector<std::wstring> refused;
    SvcScanSettings settings = ReadAndApplyScanSettings(&refused);
    std::wstring change = SvcDescribeSettingsChange(m_scan_settings, settings);
    if (change.empty()) change = L"nothing changed";
    if (m_filter != nullptr && m_filter->IsStarted()) {
        RegisterExcludedPrograms(SvcValuesAdded(m_scan_settings.exclusions->Programs(),
                                                settings.exclusions->Programs()));
    }
    if (!SvcValuesAdded(settings.exclusions->Programs(), m_scan_settings.exclusions->Programs())
             .empty()) {
        change +=
            L" (the filter library keeps a removed program trusted until the service starts "
            L"again)";
    }
    // Before the filter starts there are no engines: the ones it makes read the database.
    if (m_filter != nullptr && m_filter->IsStarted())
        change += L". " + DescribeRenewal(m_filter->RenewEngines());
    m_scan_settings = settings;
    ReportSettingsEvent(SVC_EVENT_SETTINGS_RELOADED, EVENTLOG_INFORMATION_TYPE, {change});
    // Proven on the renewed engines before the reload is told done.
    m_protection.AskSelfTest();
    RefreshProtection();
    SvcPublishReloadDone(change, refused);
}

void SvcServiceComponents::PublishPhase(SvcPhase phase) {
    m_phase = phase;
    if (phase == SVC_PHASE_STARTING) {
        SvcPublishStart(phase);
    } else {
        SvcPublishPhase(phase);
    }
    RefreshProtection();
}

void SvcServiceComponents::AddFilterFacts(SvcProtectionFacts* facts) const {
    facts->engine_slots = EngineTable::kEngineSlots;
    facts->scanning_slots = EngineTable::kScanningSlots;
    facts->empty_slots = (1u << EngineTable::kEngineSlots) - 1;
    if (m_filter == nullptr) return;
    facts->connection_started = m_filter->IsStarted();
    facts->scanning_ended = m_filter->ScanningEnded();
    for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot) {
        if (m_filter->Engines().EngineIn(slot) != nullptr) facts->empty_slots &= ~(1u << slot);
    }
}

namespace {

SvcSelfTest SelfTestOf(MiniDriverInterface::SelfTestResult result) {
    switch (result) {
        case MiniDriverInterface::SELF_TEST_DETECTED:
            return SVC_SELF_TEST_DETECTED;
        case MiniDriverInterface::SELF_TEST_NOT_DETECTED:
            return SVC_SELF_TEST_NOT_DETECTED;
        case MiniDriverInterface::SELF_TEST_SCAN_FAILED:
            return SVC_SELF_TEST_SCAN_FAILED;
        case MiniDriverInterface::SELF_TEST_NO_ENGINE:
            return SVC_SELF_TEST_NO_ENGINE;
        case MiniDriverInterface::SELF_TEST_NO_SAMPLE:
            return SVC_SELF_TEST_NO_SAMPLE;
    }
    return SVC_SELF_TEST_SCAN_FAILED;
}

}  // namespace

void SvcServiceComponents::RunSelfTest(int engines, DWORD now_ms) {
    const std::wstring folder = SvcProgramFolder();
    MiniDriverInterface* filter = m_filter.get();
    DWORD error = 0;
    const SvcSelfTest result = m_self_test.Run(
        [filter, folder](DWORD* scan_error) {
            return SelfTestOf(filter->SelfTest(folder, scan_error));
        },
        kSelfTestWaitMs, &error);
    m_protection.RecordSelfTest(result, error, engines, now_ms);
    // An empty folder would name the database at the root of the current drive.
    if (folder.empty() || !SvcReadSignatureDatabase(folder + L"\\" + SVC_SIGNATURE_DATABASE,
                                                    &m_database_time, &m_database_version)) {
        m_database_time.clear();
        m_database_version.clear();
    }
}

void SvcServiceComponents::RefreshProtection() {
    const DWORD now = GetTickCount();
    SvcProtectionFacts facts;
    facts.phase = m_phase;
    facts.evaluation = m_evaluation;
    facts.failed_scans_last_minute = m_protection.FailedScansLastMinute(FailedScanCount(), now);
    AddFilterFacts(&facts);
    const int engines = SvcEngineCount(facts);
    if (m_phase == SVC_PHASE_STARTED && facts.connection_started &&
        m_protection.SelfTestDue(engines, now))
        RunSelfTest(engines, now);
    facts.self_test = m_protection.LastSelfTest();
    facts.self_test_error = m_protection.LastSelfTestError();
    const SvcProtectionJudgement judgement = SvcJudgeProtection(facts);

    SvcPublishedProtection report;
    report.reason = judgement.reason;
    report.engines = static_cast<DWORD>(engines);
    report.engine_slots = static_cast<DWORD>(facts.engine_slots);
    report.engine_library = m_evaluation ? L"evaluation stand-in" : SVC_SUITE_ENGINE_LIBRARY;
    report.database_time = m_database_time;
    report.database_version = m_database_version;
    report.self_test = SvcSelfTestName(facts.self_test);
    report.self_test_time = m_protection.LastSelfTestTime();
    report.failed_scans_last_minute = static_cast<DWORD>(facts.failed_scans_last_minute);
    m_protection.Publish(judgement.level, report);
}

void SvcServiceComponents::Build() {
    m_evaluation = !EvaluationStandIns().empty();
    std::vector<std::wstring> refused;
    m_scan_settings = ReadAndApplyScanSettings(&refused);
    ReportSettingsInForce(m_scan_settings);
    m_black_list = std::make_unique<BlackListManager>();
    m_black_list->InitializeLock();
    size_t merged_spellings;
    {
        // Nobody else uses the list yet; held all the same, as every call on it is.
        BlackListLock lock(m_black_list.get());
        m_black_list->LoadFromFile(BLACK_LIST_FILE_NAME);
        merged_spellings = m_black_list->GetMergedSpellingCount();
    }
    ReportMergedSpellings(merged_spellings);
    StartListWriter();

    m_client_pipe = std::make_unique<OasvcClientPipe>();
    m_client_pipe->InitializeLock();

    m_filter = std::make_unique<MiniDriverInterface>();
    m_filter->SetBlackList(m_black_list.get());
    m_filter->SetClientPipe(m_client_pipe.get());
    // The driver's cached verdict of a file that an overflow took out of the list rests on the
    // entry: a file blocked by hand would stay denied, unlisted, until it changed.
    MiniDriverInterface* filter = m_filter.get();
    m_list_writer->SetOverflowSink([filter](const BlackListManager::EntryMap& dropped) {
        for (const auto& entry : dropped) filter->InvalidateCacheEntry(entry.first.c_str());
    });

    MakePipeServer();
    m_server->SetBlackList(m_black_list.get());
    m_server->SetMiniDriverInterface(m_filter.get());
}

std::wstring SvcServiceComponents::MissingPlatformLibrary() {
    for (const wchar_t* library : {L"QORFLT.DLL", L"SCAN.DLL"}) {
        const DWORD attributes = GetFileAttributesW((SvcProgramFolder() + L"\\" + library).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
            return library;
    }
    return std::wstring();
}

std::wstring SvcServiceComponents::EvaluationStandIns() {
    std::wstring stand_ins;
    for (const wchar_t* library : {L"QORFLT.DLL", L"SCAN.DLL"}) {
        if (!ProgramFolderLibraryIsEvaluationStandIn(library)) continue;
        stand_ins += (stand_ins.empty() ? L"" : L" and ") + std::wstring(library);
    }
    return stand_ins;
}

int32_t SvcServiceComponents::StartFilter() { return m_filter->Start(); }

int SvcServiceComponents::StartPipeServer() { return SvcStartPipeServer(m_server.get()); }

int32_t SvcServiceComponents::StopFilter() { return m_filter->Stop(); }

void SvcServiceComponents::StopPipeServer() {
    if (m_server->StopWithin(kPipeStopWaitMs)) return;
    m_pipe_request_left = true;
    SvcReportEvent(
        L"A command pipe request did not end at the stop (its engine call did not "
        L"return); what it uses is left in memory until the process ends",
        SVC_EVENT_ERROR);
}

template <typename Part>
void SvcServiceComponents::FreeUnlessInUse(std::unique_ptr<Part>* part) {
    if (m_pipe_request_left) {
        part->release();
    } else {
        part->reset();
    }
}

void SvcServiceComponents::StartListWriter() {
    std::vector<SvcSettingRefusal> refused;
    const uint32_t archives = ReadOverflowArchiveLimit(&refused);
    const uint64_t archive_bytes = ReadOverflowArchiveByteLimit(&refused);
    ReportRefusedSettings(refused);
    m_list_writer = std::make_unique<BlackListWriter>(
        m_black_list.get(), BLACK_LIST_FILE_NAME, archives, &ReportListWriterEvent, archive_bytes);
    // Without its thread the list is still saved at the stop, as it always was.
    m_list_writer->Start();
}

void SvcServiceComponents::DestroyListWriter() { m_list_writer.reset(); }

int32_t SvcServiceComponents::SaveBlackList() {
    if (m_list_writer == nullptr) {
        BlackListLock lock(m_black_list.get());
        return m_black_list->SaveToFile(BLACK_LIST_FILE_NAME);
    }
    return m_list_writer->Stop();
}

void SvcServiceComponents::DestroyFilter() {
    if (m_list_writer != nullptr) m_list_writer->SetOverflowSink(nullptr);
    if (!m_self_test.Returned(kSelfTestWaitMs)) {
        // Its scan is still inside an engine the stop abandoned; the process ends soon after.
        SvcReportEvent(
            L"The self-test's scan did not return; the filter connection is left in "
            L"memory",
            SVC_EVENT_ERROR);
        m_self_test.Abandon();
        m_filter.release();
        return;
    }
    FreeUnlessInUse(&m_filter);
}

void SvcServiceComponents::DestroyPipeServer() { FreeUnlessInUse(&m_server); }

void SvcServiceComponents::DestroyClientPipe() { FreeUnlessInUse(&m_client_pipe); }

void SvcServiceComponents::DestroyBlackList() {
    DestroyListWriter();
    FreeUnlessInUse(&m_black_list);
}
