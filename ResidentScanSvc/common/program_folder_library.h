#pragma once
#include <windows.h>

#include <tuple>
#include <type_traits>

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

// One entry of a library's function table: the table's member, the export's name, and what
// answers in its place when the library does not give it.
template <typename Table, typename Function>
struct LibraryExport {
    Function Table::*entry;
    const char* name;
    Function missing;
};

// Puts the stand-ins into the table entries the library did not provide; exports is a tuple of
// LibraryExport.
template <typename Table, typename Exports>
void FillMissingFunctions(Table* table, const Exports& exports) {
    std::apply(
        [table](const auto&... each) {
            ((table->*each.entry = table->*each.entry ? table->*each.entry : each.missing), ...);
        },
        exports);
}

// A table of module's exports, each missing one answered by its stand-in (all of them for no
// module).
template <typename Table, typename Exports>
Table LibraryFunctions(HMODULE module, const Exports& exports) {
    Table table = {};
    std::apply(
        [&table, module](const auto&... each) {
            ((table.*each.entry =
                  GetLibraryFunction<std::remove_reference_t<decltype(table.*each.entry)>>(
                      module, each.name)),
             ...);
        },
        exports);
    FillMissingFunctions(&table, exports);
    return table;
}
