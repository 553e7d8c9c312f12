// The engine library is loaded again after engine faults, as often as every nine faults: each
// unload must give back what its load took, or a month of faults fills the address space.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "address_space.h"

namespace {

std::wstring BesideThisProgram(const wchar_t* file_name) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + file_name;
}

bool LoadAndFree(const std::wstring& path) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) return false;
    return FreeLibrary(module) != FALSE;
}

TEST(EngineLibraryReload, AnUnloadGivesBackWhatTheLoadTook) {
    const std::wstring library = BesideThisProgram(L"SCAN.DLL");
    // The first load grows the heaps for good; what is measured is every load after it.
    ASSERT_TRUE(LoadAndFree(library)) << "SCAN.DLL beside the test: error " << GetLastError();
    const int kLoads = 200;
    const uint64_t before = MeasureAddressSpace().committed_private;
    for (int load = 0; load < kLoads; ++load) ASSERT_TRUE(LoadAndFree(library)) << load;
    const uint64_t kept = MeasureAddressSpace().committed_private - before;
    // Kept without the release at the unload: the static C++ runtime's emergency exception
    // buffer, 20 kB a load (measured 20,480 bytes under Wine). Left with it: the threads
    // library's state of each load, about 0.5 kB (measured), and the heap's growth in steps of
    // 64 KiB. 4 KiB a load lies between the two by a factor of four or more each way.
    EXPECT_LT(kept, kLoads * 4096u) << kept / kLoads << " bytes kept a load";
}

}  // namespace
