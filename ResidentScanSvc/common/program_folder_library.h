#pragma once
#include <windows.h>

// Loads a DLL from the folder of the running program, never from the search path, so a
// library of the same name elsewhere cannot take its place. Null when it cannot be loaded.
HMODULE LoadLibraryFromProgramFolder(const wchar_t* file_name);

// True when the library of that name in the program's folder carries the evaluation stand-in's
// mark; read as data, so none of its code runs.
bool ProgramFolderLibraryIsEvaluationStandIn(const wchar_t* file_name);

// Looks up an export and gives it the function type the caller expects.
template <typename Function>
Function GetLibraryFunction(HMODULE module, const char* name) {
    if (!module) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Puts a stand-in into a table entry that the library did not provide.
template <typename Function>
void FillMissingFunction(Function& entry, Function missing) {
    if (!entry) entry = missing;
}
