#include "driver_callbacks.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "mini_driver_interface.h"
#include "scanner_engine.h"
#include "text_conversion.h"

namespace {

// One write per record, so records of concurrent requests never interleave.
void TraceScanRequest(void* handle, const wchar_t* path, uint32_t thread_index) {
    static const wchar_t kFormat[] = L"\nKernel Handle: 0x%08X\nFile: %ls\nThread Index: 0x%08X\n";
    // The fixed text and two 8-digit numbers take 60 characters.
    std::vector<wchar_t> record(std::wcslen(path) + 96);
    int length = std::swprintf(record.data(), record.size(), kFormat,
                               static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)), path,
                               static_cast<unsigned>(thread_index));
    if (length < 0) return;
    std::unique_ptr<char[]> text = WideToAnsi(record.data());
    if (!text) return;
    std::fwrite(text.get(), 1, std::strlen(text.get()), stdout);
    std::fflush(stdout);
}

MiniDriverInterface* Connection(void* context) {
    return static_cast<MiniDriverInterface*>(context);
}

}  // namespace

int32_t QORFLT_CALL DriverCallbacks::OnScanRequest(uint32_t thread_index, uint32_t pass_on,
                                                   const wchar_t* path, void** handle_cell,
                                                   QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                                   uint32_t request_flags, QORFLT_ARG, QORFLT_ARG,
                                                   QORFLT_ARG, QORFLT_ARG, void* context) {
    MiniDriverInterface* connection = Connection(context);
    if (!connection) return ScannerEngine::VERDICT_CLEAN;
    if (!path) return ScannerEngine::VERDICT_ALLOW;
    if (!handle_cell || !*handle_cell) return ScannerEngine::VERDICT_CLEAN;
    TraceScanRequest(*handle_cell, path, thread_index);

    MiniDriverInterface::EngineUse use(connection);
    ScannerEngine* engine = connection->GetScanEngine(thread_index);
    if (!engine) return ScannerEngine::VERDICT_CLEAN;
    return engine->ScanHandle(handle_cell, path, pass_on, request_flags);
}

int32_t QORFLT_CALL DriverCallbacks::OnVolumeScan(uint32_t thread_index,
                                                  const wchar_t* drive_letter, QORFLT_ARG,
                                                  QORFLT_ARG, int32_t drive_number, QORFLT_ARG,
                                                  QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                                  void* context) {
    MiniDriverInterface* connection = Connection(context);
    if (!connection || !drive_letter) return 1;
    wchar_t root[4] = L"C:\\";
    root[0] = drive_number < 0 ? *drive_letter : static_cast<wchar_t>(L'C' + (drive_number & 0xFF));

    MiniDriverInterface::EngineUse use(connection);
    ScannerEngine* engine = connection->GetScanEngine(thread_index);
    if (!engine) return 1;
    int32_t status = -1;
    engine->ScanVolume(root, &status);
    return 1;
}

uint8_t QORFLT_CALL DriverCallbacks::OnScanCancel(uint32_t thread_index, QORFLT_ARG, QORFLT_ARG,
                                                  void* context) {
    MiniDriverInterface* connection = Connection(context);
    if (!connection) return TRUE;
    MiniDriverInterface::EngineUse use(connection);
    if (ScannerEngine* engine = connection->GetScanEngine(thread_index)) engine->RequestStop();
    return TRUE;
}

uint8_t QORFLT_CALL DriverCallbacks::OnScannerStop(QORFLT_ARG, uint32_t flags, void* context) {
    MiniDriverInterface* connection = Connection(context);
    if (!connection) return TRUE;
    connection->ReleaseEngines();
    if (flags & QORFLT_STOP_KEEP_STOPPED) return TRUE;
    if ((flags & QORFLT_STOP_DRIVER) && QorFlt().FlStopDriver() < 0) return TRUE;
    if (QorFlt().FlStopScanner() < 0) return TRUE;
    connection->m_started = false;
    connection->Start();
    return TRUE;
}

int32_t QORFLT_CALL DriverCallbacks::ReturnZero() { return 0; }

int32_t QORFLT_CALL DriverCallbacks::ReturnOne() { return 1; }

uint8_t QORFLT_CALL DriverCallbacks::ReturnTrue() { return TRUE; }
