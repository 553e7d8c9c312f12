// The engine table over the in-process fake of SCAN.DLL: its reload of the library after faults.
#include "engine/engine_table.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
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

// The fault past the bound empties every slot and waits for the library, held here as a scan
// inside it holds it. Another slot's replacement made meanwhile must not go in: an engine in a
// slot holds the reload off, which then comes only after as many faults again.
TEST_F(EngineTableTest, ReplacementMadeWhileAReloadAfterFaultsWaitsLeavesTheSlotToTheReload) {
    while (AbandonedScanEngineInstances() < kAbandonedInstancesBeforeReload - 1)
        CountAbandonedScanEngineInstance();
    auto held = std::make_unique<ScanEngineLibraryUse>();
    std::promise<void> made;
    std::promise<void> emptied;
    std::shared_future<void> emptied_seen = emptied.get_future().share();
    std::atomic<SCAN_INSTANCE> replacement{0};
    auto seen = std::make_shared<std::atomic<bool>>(false);
    table.SetBeforePlacingForTesting([&, seen](int slot) {
        if (slot != 2 || seen->exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            replacement = engine.next_instance - 1;
        }
        made.set_value();
        emptied_seen.wait();
    });

    std::future<void> replacing = std::async(std::launch::async, [this] { ScanFaulting(2); });
    made.get_future().wait();
    ASSERT_EQ(kAbandonedInstancesBeforeReload, AbandonedScanEngineInstances());
    std::future<void> reloading = std::async(std::launch::async, [this] { ScanFaulting(0); });
    const bool every_slot_emptied = Eventually([this] { return EverySlotEmpty(); });
    emptied.set_value();
    ASSERT_TRUE(every_slot_emptied);
    // The replacement went in, or was refused and freed.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return table.EngineIn(2) != nullptr || !engine.alive.count(replacement.load());
    }));
    // Within the reload's wait (kWornReloadWaitMs from its start): a few steps of this thread.
    held.reset();
    replacing.get();
    reloading.get();

    EXPECT_EQ(1, Reloads());
    EXPECT_EQ(0u, AbandonedScanEngineInstances());
    for (int slot = 0; slot < EngineTable::kEngineSlots; ++slot) {
        ScannerEngine* made_anew = table.EngineIn(slot);
        ASSERT_NE(nullptr, made_anew) << "slot " << slot;
        EXPECT_EQ(CurrentScanEngineGeneration(), made_anew->Generation()) << "slot " << slot;
    }
}

// Each load of a library with a static C++ runtime may keep a thread-local storage index; one
// that finds none aborts the process. Past the bound of abandoned instances, the reload waits
// for room rather than take the last indexes, says so once, and comes once there is room.
TEST_F(EngineTableTest, NoReloadAfterFaultsTakesTheProcessesLastThreadLocalIndexes) {
    std::vector<DWORD> taken;
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(index);
    ASSERT_GT(taken.size(), kTlsIndexesKeptFree);
    // Fewer than the loader keeps free, but some: the test's own threads may need one.
    for (int i = 0; i < 8; ++i) {
        TlsFree(taken.back());
        taken.pop_back();
    }
    for (uint32_t fault = 0; fault <= kAbandonedInstancesBeforeReload + 2; ++fault)
        ScanFaulting(fault % 5);
    const int reloads_when_short = Reloads();
    const int held_events =
        Count(L"Antivirus engine library not reloaded after engine faults: fewer than 64");
    const uint32_t abandoned_when_short = AbandonedScanEngineInstances();
    for (DWORD index : taken) TlsFree(index);
    EXPECT_EQ(0, reloads_when_short);
    EXPECT_EQ(1, held_events) << "said once";
    EXPECT_GT(abandoned_when_short, kAbandonedInstancesBeforeReload);

    ScanFaulting(0);
    EXPECT_TRUE(Eventually([this] { return Reloads() == 1; })) << "reloaded once there is room";
    EXPECT_TRUE(Eventually([this] { return !EverySlotEmpty(); }));
}

}  // namespace
