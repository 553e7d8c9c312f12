#pragma once
// The service as the service control manager sees it: its main function, its control handler,
// its status reports and its run loop over the real components.
#include <windows.h>

// Registers the control handler, makes the program's folder the current directory, reports
// start-pending and runs SvcRun. When the folder cannot be set it reports stopped, with the
// failing step's error as the Win32 exit code, so the start does not hang in start-pending.
void WINAPI SvcMain(DWORD argc, LPWSTR* argv);

// Stop, preshutdown and shutdown: stop-pending, then the stop event. Every other control is
// ignored.
void WINAPI SvcCtrlHandler(DWORD control);
// The form the dispatcher calls: preshutdown reaches only an extended handler. NO_ERROR.
DWORD WINAPI SvcCtrlHandlerEx(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Reports the process-wide status; without a status handle (standalone) it has no effect.
BOOL SvcReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);

// The run loop over the real components; the arguments are not used.
BOOL SvcRun(DWORD argc, LPWSTR* argv);
