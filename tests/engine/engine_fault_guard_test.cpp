#include "engine/engine_fault_guard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorded_events.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "eventlog/svc_event_log.h"
#include "common/scan_verdicts.h"
#include "win_handles.h"

namespace {

// Follows the DOS header's e_lfanew to the NT headers and takes the mapped size from there. The
// end is one past the last byte: a base of 0x400000 with a size of 0x20000 gives 0x400000 to
// 0x420000.
EngineImage ImageOf(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

// The faults below are raised by this program's own code, so this image stands for the engine's.
const EngineImage kThisProgram = ImageOf(GetModuleHandleW(nullptr));
// Begin equals end, so no address lies inside and no fault can count as the engine's.
const EngineImage kNoImage = {0, 0};

// The pointer itself is volatile, so the compiler must load it at run time and cannot treat the
// write as a known null access.
int* volatile g_nowhere = nullptr;
// Both operands are volatile, which keeps the division from being worked out or dropped at compile
// time.
volatile int g_zero = 0;
volatile int g_one = 1;

__attribute__((noinline)) void WriteNowhere() { *g_nowhere = 1; }
__attribute__((noinline)) void DivideByZero() { g_zero = g_one / g_zero; }
__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }
// A fault several frames deep, as inside an engine.
__attribute__((noinline)) void FaultDeep(int depth) {
    // Forces a real stack frame at each level; a depth of 5 gives six of these frames above the
    // fault.
    volatile char frame[64];
    frame[0] = static_cast<char>(depth);
    if (depth == 0)
        WriteNowhere();
    else
        FaultDeep(depth - 1);
    // Work after the recursive call keeps it from being turned into a jump that reuses the frame.
    frame[1] = frame[0];
}

// A C++ exception thrown on this thread reaches its handler.
bool CatchesAThrownException() {
    try {
        throw std::runtime_error("after the fault");
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

// Lets plain functions and lambdas share one case table. The tests expect 0 when the call returns
// and the exception code when it faults.
DWORD Contained(const EngineImage& image, const std::function<void()>& call) {
    return CallContained(image, call);
}

TEST(EngineFaultGuardTest, FaultOfTheEngineIsContainedAndTheThreadGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        DWORD code;
    };
    const Case cases[] = {
        {"access violation", [] { FaultDeep(5); }, EXCEPTION_ACCESS_VIOLATION},
        {"division by zero", &DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"illegal instruction", &IllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, Contained(kThisProgram, c.fault));
        // A 0 here shows that the guard can be entered again and does not report the previous
        // fault.
        EXPECT_EQ(0u, Contained(kThisProgram, [] {}));

        // The thread's own exception handling is as it was at the guard's entry.
        EXPECT_TRUE(CatchesAThrownException());

        // An inner guard ends with its fault; the outer one is in force again after it.
        DWORD inner = 1;
        // The inner fault ends only the inner call, so the lambda goes on to WriteNowhere, whose
        // access violation the outer guard must take. For the division case inner is the divide
        // code and outer the access violation.
        DWORD outer = Contained(kThisProgram, [&] {
            inner = Contained(kThisProgram, c.fault);
            WriteNowhere();
        });
        EXPECT_EQ(c.code, inner);
        EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), outer);
    }
}

#if !defined(_WIN64)
// i686 only: the engine's frames may have pushed exception registrations (FS:[0]) that the
// guard's jump back abandons. They must be unwound and off the chain, or the thread's next
// exception would walk dead stack.
struct Registration {
    // The system reads these records through FS:[0], so the link must come first and the handler
    // second.
    Registration* next;
    void* handler;
};

std::atomic<int> g_unwinds{0};

EXCEPTION_DISPOSITION __cdecl CountUnwinds(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    // Handlers are also called while a handler is being searched for, without this flag; only the
    // unwinding calls are counted.
    if (record->ExceptionFlags & EXCEPTION_UNWINDING) ++g_unwinds;
    return ExceptionContinueSearch;
}

Registration* ChainHead() {
    Registration* head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(Registration* head) {
    // The memory clobber makes the compiler store the record's fields before the chain points at
    // them.
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// As an engine frame with a handler of its own would: registered, then faulting inside.
__attribute__((noinline)) void FaultUnderRegistration(int depth) {
    // The record lives in this frame, so it becomes dead stack as soon as the frame is abandoned.
    Registration registration{ChainHead(), reinterpret_cast<void*>(&CountUnwinds)};
    SetChainHead(&registration);
    if (depth == 0)
        WriteNowhere();
    else
        FaultUnderRegistration(depth - 1);
    // A contained fault skips this line in every frame, which leaves the chain for the guard to
    // restore.
    SetChainHead(registration.next);
}

TEST(EngineFaultGuardTest, RegistrationChainIsRestoredAfterEachContainedFault) {
    Registration* at_entry = ChainHead();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first fault" : "second fault later on the same thread");
        g_unwinds = 0;
        EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
                  Contained(kThisProgram, [] { FaultUnderRegistration(2); }));
        EXPECT_EQ(at_entry, ChainHead());
        // FaultUnderRegistration(2) registers at depths 2, 1 and 0, hence three.
        EXPECT_EQ(3, g_unwinds.load()) << "each abandoned registration is unwound once";
        // A handled exception walks the chain from its head: it must reach live frames only.
        EXPECT_TRUE(CatchesAThrownException());
        EXPECT_EQ(0u, Contained(kThisProgram, [] {}));
    }
}
#endif

// Ends the thread of the test with the code of an exception that reached it, as the process's
// crash path would end the process.
std::atomic<DWORD> g_test_thread{0};

LONG CALLBACK EndTestThread(EXCEPTION_POINTERS* exception) {
    // Exceptions of other threads go on to their usual handlers.
    if (GetCurrentThreadId() != g_test_thread.load()) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* context = exception->ContextRecord;
    DWORD code = exception->ExceptionRecord->ExceptionCode;
#if defined(_WIN64)
    // Builds the stack as it is just after a call: 256 bytes further down, aligned to 16, then 8
    // less for a return address. So 0x12F9A8 becomes 0x12F8A8, 0x12F8A0 and finally 0x12F898. The
    // first argument travels in Rcx.
    context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
    context->Rcx = code;
    context->Rip = reinterpret_cast<DWORD64>(&ExitThread);
#else
    // Leaves two slots: the return address, unused because ExitThread does not return, and above
    // it the exit code as the stack argument.
    context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 8;
    reinterpret_cast<DWORD*>(context->Esp)[1] = code;
    context->Eip = reinterpret_cast<DWORD>(&ExitThread);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct PassedOnCase {
    const char* name;
    EngineImage image;
    void (*raise)();
    DWORD code;
};

DWORD WINAPI RunGuarded(void* parameter) {
    const auto* c = static_cast<const PassedOnCase*>(parameter);
    // Must be set before the raise, or EndTestThread would not recognise this thread.
    g_test_thread = GetCurrentThreadId();
    RunContained([](void* raise) { reinterpret_cast<void (*)()>(raise)(); },
                 reinterpret_cast<void*>(c->raise), c->image);
    return 0;  // the guard took it
}

// RaiseException reports an address in a system library, so its access violation must pass
// although the code matches and the image is this program's. Each case needs its own thread,
// because the handler ends it.
TEST(EngineFaultGuardTest, AnythingButAFaultInsideTheEngineTakesTheNormalPath) {
    const PassedOnCase cases[] = {
        {"fault outside the engine's image", kNoImage, &WriteNowhere, EXCEPTION_ACCESS_VIOLATION},
        {"fault raised by the system on the engine's behalf", kThisProgram,
         [] { RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr); },
         EXCEPTION_ACCESS_VIOLATION},
        {"software exception", kThisProgram, [] { RaiseException(0xE0001234, 0, 0, nullptr); },
         0xE0001234},
    };
    // The 0 places this handler behind vectored handlers already registered, so it sees what they
    // pass on.
    void* last_handler = AddVectoredExceptionHandler(0, &EndTestThread);
    ASSERT_NE(nullptr, last_handler);
    for (const PassedOnCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE thread =
            CreateThread(nullptr, 0, &RunGuarded, const_cast<PassedOnCase*>(&c), 0, nullptr);
        ASSERT_NE(nullptr, thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
        DWORD exit_code = 0;
        GetExitCodeThread(thread, &exit_code);
        CloseHandle(thread);
        EXPECT_EQ(c.code, exit_code) << "0: the guard contained it";
        // Thread ids are reused, so a stale one could match an unrelated thread; 0 is no thread's
        // id.
        g_test_thread = 0;
    }
    RemoveVectoredExceptionHandler(last_handler);
}

DWORD WINAPI LoadTheLibraryAgain(void*) {
    HMODULE module = LoadLibraryW(L"fault_in_initialiser.dll");
    if (module) FreeLibrary(module);
    return module != nullptr;
}

// A library whose initialiser faults is one that fails to load: the start fails cleanly, and
// the loader stays usable for every thread.
TEST(EngineLibraryLoadTest, FaultInTheLibrarysInitialiserFailsTheEngineCleanly) {
    SetScanEngineLibraryForTesting(L"fault_in_initialiser.dll");
    SetEnvironmentVariableW(L"QOR_FAULT_IN_INITIALISER", L"1");
    ScannerEngine engine;
    EXPECT_EQ(-107, engine.Initialize(false));
    // Cleared before the second load, which is expected to succeed.
    SetEnvironmentVariableW(L"QOR_FAULT_IN_INITIALISER", nullptr);
    SetScanEngineLibraryForTesting(nullptr);

    // Needs another thread: the loader lock can be taken again by the thread that owns it, so
    // loading from this one would not show a lock left held.
    HANDLE loader = CreateThread(nullptr, 0, &LoadTheLibraryAgain, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, loader);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(loader, 20000)) << "the loader lock is held";
    DWORD loaded = 0;
    GetExitCodeThread(loader, &loaded);
    CloseHandle(loader);
    EXPECT_EQ(1u, loaded);
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// The real SCAN.DLL beside this program, with its database and its test fault.
class RealEngineLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder(path, length);
        // Cuts the file name and the backslash before it, so C:\t\a.exe leaves C:\t.
        folder.resize(folder.find_last_of(L'\\'));
        GetCurrentDirectoryW(MAX_PATH, m_previous_folder);
        ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
        SetScanEngineLibraryForTesting(nullptr);
        SetEnvironmentVariableW(L"QORSCAN_SIM_FAULT_MARKER", L"QOR-SIM-ENGINE-FAULT");
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"QORSCAN_SIM_FAULT_MARKER", nullptr);
        // The names are relative, so the files must go before the previous folder is restored.
        for (const wchar_t* name : {L"reload_fault.bin", L"reload_eicar.com"}) DeleteFileW(name);
        SetCurrentDirectoryW(m_previous_folder);
    }

    static void Write(const wchar_t* name, const std::string& content) {
        // Opened without sharing; it is closed on return, so that Scan can open the file
        // afterwards.
        const FileHandle file(
            CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &written,
                  nullptr);
    }

    static ScanOutcome Scan(ScannerEngine& engine, const wchar_t* name) {
        const FileHandle file(
            CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        HANDLE cell = file.Get();
        return engine.ScanHandle(&cell, name, 0, false);
    }

    wchar_t m_previous_folder[MAX_PATH] = {};
};

TEST_F(RealEngineLibraryTest, LibraryWornByFaultsIsReloadedAndScansAgain) {
    Write(L"reload_fault.bin", "QOR-SIM-ENGINE-FAULT and then some");
    Write(L"reload_eicar.com", std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR" +
                                   "-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*");
    std::vector<std::unique_ptr<ScannerEngine>> abandoned;
    for (uint32_t fault = 0; fault <= kAbandonedInstancesBeforeReload; ++fault) {
        abandoned.emplace_back(new ScannerEngine());
        ASSERT_EQ(0, abandoned.back()->Initialize(false));
        EXPECT_EQ(ScanFailure::ENGINE_FAULT, Scan(*abandoned.back(), L"reload_fault.bin").failure);
        ASSERT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), abandoned.back()->FaultCode());
        CountAbandonedScanEngineInstance();
    }
    ASSERT_TRUE(ReloadScanEngineIfDue());
    EXPECT_FALSE(ReloadScanEngineIfDue());

    ScannerEngine fresh;
    ASSERT_EQ(0, fresh.Initialize(false));
    EXPECT_EQ(ScanOutcome::INFECTED, Scan(fresh, L"reload_eicar.com").kind);
    BOOLEAN shutdown = FALSE;
    EXPECT_EQ(0, fresh.Release(&shutdown));
    EXPECT_TRUE(shutdown) << "the abandoned instances went with the old library";
}

// A library that cannot be loaded (held open, not there yet) is tried again by the next engine
// made, not taken for loaded with functions that all fail; one event tells of the failures and
// one of the load that ends them.
TEST_F(RealEngineLibraryTest, LibraryThatFailedToLoadIsLoadedByTheNextEngineMade) {
    RecordedEvents events;
    const std::wstring folder = ProgramFolder();
    const std::wstring late = folder + L"late_scan.dll";
    DeleteFileW(late.c_str());
    SetScanEngineLibraryForTesting(L"late_scan.dll");
    for (int attempt = 0; attempt < 2; ++attempt) {
        ScannerEngine engine;
        EXPECT_EQ(-107, engine.Initialize(false));
    }
    ASSERT_TRUE(CopyFileW((folder + L"SCAN.DLL").c_str(), late.c_str(), FALSE));
    {
        ScannerEngine engine;
        EXPECT_EQ(0, engine.Initialize(false)) << "the failed load was never tried again";
        BOOLEAN shutdown = FALSE;
        EXPECT_EQ(0, engine.Release(&shutdown));
    }
    SetScanEngineLibraryForTesting(nullptr);
    DeleteFileW(late.c_str());

    const std::vector<RecordedEvent> logged = events.Events();
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(0u, logged[0].text.find(
                      L"Antivirus engine library late_scan.dll could not be loaded (error "));
    EXPECT_EQ(SVC_EVENT_ENGINES_DEGRADED, logged[0].id);
    EXPECT_EQ(L"Antivirus engine library late_scan.dll loaded, engines can be made",
              logged[1].text);
    EXPECT_EQ(SVC_EVENT_ENGINES_RESTORED, logged[1].id);
}

}  // namespace
