#include "scan_outcome.h"

const wchar_t* ScanFailureText(ScanFailure failure) {
    switch (failure) {
        case ScanFailure::NONE:
            return L"none";
        case ScanFailure::NO_ENGINE:
            return L"no engine";
        case ScanFailure::NO_HANDLE:
            return L"no open file";
        case ScanFailure::READ_FAILED:
            return L"the file could not be read";
        case ScanFailure::ENGINE_ERROR:
            return L"the engine failed";
        case ScanFailure::ENGINE_FAULT:
            return L"the engine faulted";
        case ScanFailure::STOPPED:
            return L"the scan was stopped";
    }
    return L"unknown";
}
