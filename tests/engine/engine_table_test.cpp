// The engine table over the in-process fake of SCAN.DLL: its reload of the library after faults.
#include "engine/engine_table.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_scan_engine.h"
#include "recorded_events.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"

namespace {

const wchar_t kFaultingPath[] = L"C:\\fault.bin";

// Polls for up to 20 s; false when the condition did not come.
bool Eventually(const std::function<bool()>& condition) {
    for (int waited = 0; waited < 20000 && !condition(); waited += 5) Sleep(5);
    return condition();
}

class EngineTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.faulting_path = kFaultingPath;
        ASSERT_EQ(0, table.Fill());
    }
    void TearDown() override {
        table.SetBeforePlacingForTesting(nullptr);
        table.EndRepairs();
        table.Release();
    }

    void ScanFaulting(int slot) {
        HANDLE cell = reinterpret_cast<HANDLE>(0x10);
        table.UseEngine(slot, [&](ScannerEngine* scanner) {
            scanner->ScanHandle(&cell, kFaultingPath, 0, false);
        });
    }

    int Reloads() { return Count(L"Antivirus engine library reloaded after engine faults"); }
    int Count(const std::wstring& prefix) {
        const std::vector<RecordedEvent> all = events.Events();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const RecordedEvent& e) {
            return e.text.rfind(prefix, 0) == 0;
        }));
    }

    bool EverySlotEmpty() {
        for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot) {
            if (table.EngineIn(slot)) return false;
        }
        return true;
    }

    FakeScanEngineScope scope;
    FakeScanEngine& engine = FakeScanEngine::Get();
    RecordedEvents events;
    EngineTable table;
};

// Counts abandoned instances up to abandoned, as faults elsewhere would have.
void AbandonUntil(uint32_t abandoned) {
    while (AbandonedScanEngineInstances() < abandoned) CountAbandonedScanEngineInstance();
}

// The fault past the bound empties every slot and waits for the library. Another slot's
// replacement made meanwhile must not go in: an engine in a slot holds the reload off, which then
// comes only after as many faults again. The reload is held while it frees the engines it took
// out, before its wait begins, until the replacement's thread is done with the slot.
TEST_F(EngineTableTest, ReplacementMadeWhileAReloadAfterFaultsWaitsLeavesTheSlotToTheReload) {
    // No repair makes an engine (or holds the library) meanwhile.
    table.EndRepairs();
    AbandonUntil(kAbandonedInstancesBeforeReload - 1);
    std::promise<void> made;
    std::promise<void> emptied;
    std::shared_future<void> emptied_seen = emptied.get_future().share();
    auto seen = std::make_shared<std::atomic<bool>>(false);
    table.SetBeforePlacingForTesting([&, seen](int slot) {
        if (slot != 2 || seen->exchange(true)) return;
        made.set_value();
        emptied_seen.wait();
    });
    std::promise<void> replaced;
    std::shared_future<void> replaced_seen = replaced.get_future().share();
    std::future<void> replacing = std::async(std::launch::async, [&] {
        ScanFaulting(2);
        replaced.set_value();
    });
    made.get_future().wait();
    ASSERT_EQ(kAbandonedInstancesBeforeReload, AbandonedScanEngineInstances());

    std::future_status replacement_done = std::future_status::timeout;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.inside_next_destroy_instance = [&] {
            emptied.set_value();
            // A refused replacement's thread waits up to kMadeWaitMs for the reload's engine; the
            // 20 s only guard against a hang.
            replacement_done = replaced_seen.wait_for(std::chrono::seconds(20));
        };
    }
    std::future<void> reloading = std::async(std::launch::async, [this] { ScanFaulting(0); });
    reloading.get();
    replacing.get();

    EXPECT_EQ(std::future_status::ready, replacement_done);
    EXPECT_EQ(1, Reloads());
    EXPECT_EQ(0u, AbandonedScanEngineInstances());
    for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot) {
        ScannerEngine* made_anew = table.EngineIn(slot);
        ASSERT_NE(nullptr, made_anew) << "slot " << slot;
        EXPECT_EQ(CurrentScanEngineGeneration(), made_anew->Generation()) << "slot " << slot;
    }
}

// A fill (a restart of the connection) landing while a reload after faults waits leaves the slots
// to the reload too, and the reload makes every engine of the new library.
TEST_F(EngineTableTest, FillWhileAReloadAfterFaultsWaitsLeavesTheSlotsToTheReload) {
    table.EndRepairs();
    AbandonUntil(kAbandonedInstancesBeforeReload);
    std::future_status filled = std::future_status::timeout;
    int32_t fill_result = -1;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // On the reload's thread, once it took every engine out and before its wait begins; the
        // 20 s only guard against a hang.
        engine.inside_next_destroy_instance = [&] {
            filled = std::async(std::launch::async, [&] {
                         fill_result = table.FillOrRepair();
                     }).wait_for(std::chrono::seconds(20));
        };
    }
    ScanFaulting(0);

    ASSERT_EQ(std::future_status::ready, filled);
    EXPECT_EQ(0, fill_result);
    EXPECT_EQ(1, Reloads());
    for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot) {
        ScannerEngine* made_anew = table.EngineIn(slot);
        ASSERT_NE(nullptr, made_anew) << "slot " << slot;
        EXPECT_EQ(CurrentScanEngineGeneration(), made_anew->Generation()) << "slot " << slot;
    }
}

// Each load of a library with a static C++ runtime may keep a thread-local storage index; one
// that finds none aborts the process. Past the bound of abandoned instances, the reload waits
// for room rather than take the last indexes, says so once, and comes once there is room. The
// look for room takes every free index for a moment, failing any other thread's TlsAlloc, so it
// is made once a bound's worth of faults, not at every fault.
TEST_F(EngineTableTest, NoReloadAfterFaultsTakesTheProcessesLastThreadLocalIndexes) {
    std::vector<DWORD> taken;
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(index);
    ASSERT_GT(taken.size(), kTlsIndexesKeptFree);
    // Fewer than the loader keeps free, but some: the test's own threads may need one.
    for (int i = 0; i < 8; ++i) {
        TlsFree(taken.back());
        taken.pop_back();
    }
    // The first look past the bound, and the next one a bound of faults later, both while short.
    const uint32_t second_look = 2 * kAbandonedInstancesBeforeReload + 1;
    while (AbandonedScanEngineInstances() < second_look)
        ScanFaulting(static_cast<int>(AbandonedScanEngineInstances() % 5));
    const int reloads_when_short = Reloads();
    const int held_events =
        Count(L"Antivirus engine library not reloaded after engine faults: fewer than 64");
    for (DWORD index : taken) TlsFree(index);
    EXPECT_EQ(0, reloads_when_short);
    EXPECT_EQ(1, held_events) << "said once";

    // Room now: a fault that looked again would reload.
    for (uint32_t fault = 1; fault < kAbandonedInstancesBeforeReload; ++fault) {
        ScanFaulting(0);
        ASSERT_EQ(0, Reloads()) << "looked again at fault " << fault << " after the last look";
    }
    ScanFaulting(0);
    EXPECT_EQ(1, Reloads()) << "reloaded at the next look, once there is room";
    EXPECT_TRUE(Eventually([this] { return !EverySlotEmpty(); }));
}

}  // namespace
