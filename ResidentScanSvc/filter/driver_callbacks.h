#pragma once
// The twelve functions the filter library calls back; the context of every call that has one
// is the MiniDriverInterface that registered them.
#include "qorflt_loader.h"

class MiniDriverInterface;

class DriverCallbacks {
public:
    // Scans the reported file on the engine of its scanner thread and returns the verdict that
    // VerdictPolicy decides; a verdict that rests on no completed scan is not left to the
    // library's cache.
    static int32_t QORFLT_CALL OnScanRequest(uint32_t thread_index, uint32_t pass_on,
                                             const wchar_t* path, void** handle_cell, QORFLT_ARG,
                                             QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                             uint32_t request_flags, QORFLT_ARG, QORFLT_ARG,
                                             QORFLT_ARG, QORFLT_ARG, void* context);
    // Scans a drive root; drive_number 0 is C:, a negative one means the given letter.
    static int32_t QORFLT_CALL OnVolumeScan(uint32_t thread_index, const wchar_t* drive_letter,
                                            QORFLT_ARG, QORFLT_ARG, int32_t drive_number,
                                            QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                            void* context);
    // Asks the scan running on that scanner thread to end.
    static uint8_t QORFLT_CALL OnScanCancel(uint32_t thread_index, QORFLT_ARG, QORFLT_ARG,
                                            void* context);
    // Told to stay down: releases the engines. Otherwise cuts the scans under way, stops the
    // library's scanner (and the driver when asked) and restarts the connection on the engines
    // it has, retrying until it works or the service stops. Does nothing once a stop has begun.
    static uint8_t QORFLT_CALL OnScannerStop(QORFLT_ARG, uint32_t flags, void* context);

    // The scanner-stop restart's marks on the connection (see MiniDriverInterface).
    static bool BeginRestart(MiniDriverInterface* connection);
    static void EndRestart(MiniDriverInterface* connection);
    // Whether the library said scanning has ended for good (see MiniDriverInterface).
    static bool ScanningEnded(const MiniDriverInterface* connection);

    static int32_t QORFLT_CALL ReturnZero();
    static int32_t QORFLT_CALL ReturnOne();
    static uint8_t QORFLT_CALL ReturnTrue();
};
