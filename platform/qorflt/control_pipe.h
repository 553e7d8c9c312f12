// Both ends of the simulated driver's control pipe: its name and line-wise reading and writing.
#pragma once

#include <windows.h>

#include <string>

namespace qor_fltsim {

constexpr wchar_t kDefaultControlPipe[] = L"\\\\.\\pipe\\QorFltSim";
// Environment variable that moves the pipe, so that test programs can run side by side.
constexpr wchar_t kControlPipeVariable[] = L"QORFLT_SIM_PIPE";

std::wstring ControlPipeName();

// Reads up to and including the first line feed (at most kMaxLineLength bytes).
bool ReadLine(HANDLE pipe, std::string* line);
bool WriteAll(HANDLE pipe, const std::string& data);

// UTF-8 <-> UTF-16; false on text that does not convert.
bool Utf8ToWide(const std::string& text, std::wstring* wide);
bool WideToUtf8(const std::wstring& wide, std::string* text);

}  // namespace qor_fltsim
