#include "engine_table.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "common/annotated_locks.h"
#include "common/retry_backoff.h"
#include "engine_events.h"
#include "scan_engine_loader.h"
#include "scanner_engine.h"
#include "eventlog/svc_event_log.h"

struct EngineTable::Occupant {
    std::unique_ptr<ScannerEngine> engine;
    uint32_t users = 0;
    bool stranded = false;
    // The next stranded occupant of the same slot (m_stranded), so that a cancel still reaches
    // its scan; linked without allocating, as stranding must not fail.
    Occupant* next_stranded = nullptr;
};

// A user's count on an occupant, taken while the caller holds m_lock and given back (Leave) when
// the lease goes, whatever way the use ends.
class EngineTable::Lease {
public:
    Lease() = default;
    Lease(EngineTable* table, Occupant* occupant) : m_table(table), m_occupant(occupant) {
        ++occupant->users;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(Lease&& other) noexcept {
        std::swap(m_table, other.m_table);
        std::swap(m_occupant, other.m_occupant);
        return *this;
    }
    ~Lease() {
        if (m_occupant) m_table->Leave(m_occupant);
    }
    Occupant* Get() const { return m_occupant; }
    // The count becomes the caller's to give back.
    Occupant* Keep() { return std::exchange(m_occupant, nullptr); }

private:
    EngineTable* m_table = nullptr;
    Occupant* m_occupant = nullptr;
};

namespace {

uint32_t SlotBit(int slot) { return 1u << slot; }

}  // namespace

EngineTable::EngineTable()
    : m_client_pipe(nullptr),
      m_changed(CONDITION_VARIABLE_INIT),
      m_exists(false),
      m_slots_to_repair(0),
      m_repairing(false),
      m_repairs_ended(false),
      m_next_worn_reload(0),
      m_reloads_held_for_tls(false),
      m_makers(),
      m_stranded(),
      m_worn_reloads(0),
      m_reloading(false) {}

EngineTable::~EngineTable() {
    EndRepairs();
    Release();
}

void EngineTable::SetClientPipe(OasvcClientPipe* client_pipe) { m_client_pipe = client_pipe; }

bool EngineTable::Exists() const {
    ExclusiveSrwGuard guard(&m_lock);
    return m_exists;
}

ScannerEngine* EngineTable::EngineIn(int slot) const {
    if (slot < 0 || slot >= kEngineSlots) return nullptr;
    ExclusiveSrwGuard guard(&m_lock);
    return m_slots[slot] ? m_slots[slot]->engine.get() : nullptr;
}

void EngineTable::SetBeforePlacingForTesting(std::function<void(int slot)> hook) {
    auto kept = hook ? std::make_shared<const std::function<void(int)>>(std::move(hook)) : nullptr;
    std::atomic_store(&m_before_placing, std::move(kept));
}

void EngineTable::RunBeforePlacing(int slot) const {
    // A hook changed meanwhile leaves the one under way intact.
    const auto hook = std::atomic_load(&m_before_placing);
    if (hook) (*hook)(slot);
}

bool EngineTable::PlaceableLocked(const Occupant& made) const {
    return !m_reloading && m_worn_reloads == 0 &&
           made.engine->Generation() == CurrentScanEngineGeneration();
}

int32_t EngineTable::Fill() { return FillSlots(true); }

int32_t EngineTable::FillOrRepair() { return FillSlots(false); }

// Engines are made and released outside the lock, so accesses never wait for an engine's
// initialisation or stop wait: they find the slot empty and are answered at once.
int32_t EngineTable::FillSlots(bool all_or_nothing) {
    bool filled[kEngineSlots] = {};
    {
        ExclusiveSrwGuard guard(&m_lock);
        m_exists = true;
        for (int slot = 0; slot < kEngineSlots; ++slot) filled[slot] = m_slots[slot] != nullptr;
    }
    std::unique_ptr<Occupant> made[kEngineSlots];
    int32_t result = 0;
    uint32_t missing = 0;
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (filled[slot]) continue;
        int32_t code = Prepare(slot, &made[slot]);
        if (code == 0) continue;
        missing |= SlotBit(slot);
        if (result == 0) result = slot == kOnDemandSlot ? -5 : code;
        if (all_or_nothing) break;
    }

    // One step under the lock, so that nothing put in meanwhile is overwritten or lost.
    std::unique_ptr<Occupant> leftover[kEngineSlots];
    uint32_t refused = 0;
    {
        ExclusiveSrwGuard guard(&m_lock);
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            if (all_or_nothing && result != 0) {
                leftover[slot] = DetachLocked(slot);
            } else if (!m_slots[slot] && made[slot]) {
                // Not while a reload waits or runs, nor of a library since unloaded: the repair
                // makes it.
                if (PlaceableLocked(*made[slot])) {
                    m_slots[slot] = std::move(made[slot]);
                } else {
                    refused |= SlotBit(slot);
                }
            }
        }
        WakeAllConditionVariable(&m_changed);
        if (all_or_nothing && result != 0) m_exists = false;
    }
    BOOLEAN shutdown = FALSE;
    for (std::unique_ptr<Occupant>& occupant : made) Destroy(std::move(occupant), &shutdown);
    for (std::unique_ptr<Occupant>& occupant : leftover) Destroy(std::move(occupant), &shutdown);
    const uint32_t to_repair = refused | (all_or_nothing ? 0 : missing);
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (to_repair & SlotBit(slot)) ScheduleRepair(slot);
    }
    return result;
}

int32_t EngineTable::Prepare(int slot, std::unique_ptr<Occupant>* made) {
    auto occupant = std::make_unique<Occupant>();
    occupant->engine = std::make_unique<ScannerEngine>();
    ScannerEngine& engine = *occupant->engine;
    engine.SetClientPipe(m_client_pipe);
    int32_t result = engine.Initialize(slot == kOnDemandSlot);
    if (result != 0) {
        if (engine.FaultCode() != 0) CountAbandonedScanEngineInstance();
        return result;
    }
    *made = std::move(occupant);
    return 0;
}

bool EngineTable::Place(int slot, std::unique_ptr<Occupant>* made) {
    RunBeforePlacing(slot);
    ExclusiveSrwGuard guard(&m_lock);
    if (!m_exists || m_slots[slot] || !PlaceableLocked(**made)) return false;
    m_slots[slot] = std::move(*made);
    WakeAllConditionVariable(&m_changed);
    return true;
}

bool EngineTable::Exchange(int slot, std::unique_ptr<Occupant>* made,
                           std::unique_ptr<Occupant>* replaced) {
    RunBeforePlacing(slot);
    ExclusiveSrwGuard guard(&m_lock);
    // An engine taken out meanwhile (a fault, a release) is replaced or refilled by its taker.
    if (!m_exists || !m_slots[slot] || !PlaceableLocked(**made)) return false;
    *replaced = DetachLocked(slot);
    m_slots[slot] = std::move(*made);
    return true;
}

std::unique_ptr<EngineTable::Occupant> EngineTable::DetachLocked(int slot) {
    std::unique_ptr<Occupant> occupant = std::move(m_slots[slot]);
    if (occupant && occupant->users > 0) {
        occupant->stranded = true;
        occupant->next_stranded = m_stranded[slot];
        m_stranded[slot] = occupant.release();
    }
    return occupant;
}

void EngineTable::UnlinkStrandedLocked(Occupant* occupant) {
    for (Occupant*& link : m_stranded) {
        for (Occupant** at = &link; *at; at = &(*at)->next_stranded) {
            if (*at != occupant) continue;
            *at = occupant->next_stranded;
            return;
        }
    }
}

void EngineTable::Leave(Occupant* occupant) {
    std::unique_ptr<Occupant> freed;
    {
        ExclusiveSrwGuard guard(&m_lock);
        --occupant->users;
        if (occupant->stranded && occupant->users == 0) {
            UnlinkStrandedLocked(occupant);
            freed.reset(occupant);
        }
        WakeAllConditionVariable(&m_changed);
    }
    Destroy(std::move(freed), nullptr);
}

void EngineTable::Destroy(std::unique_ptr<Occupant> occupant, BOOLEAN* shutdown) {
    if (!occupant) return;
    ScannerEngine& engine = *occupant->engine;
    // No scan can reach it any more, so the grace wait of Release would only keep the slot empty
    // longer. A faulted or given-up instance is left as it stands: its library state may be
    // broken, and it is freed with the library's next reload. A stranded one whose last scan
    // came back is as sound as any.
    if (engine.FaultCode() == 0) {
        // Every engine undoes its own initialisation, a replaced one too: otherwise the library
        // counts it for good and never confirms its shutdown.
        BOOLEAN confirmed = FALSE;
        engine.ReleaseIdle(shutdown ? shutdown : &confirmed);
        if (engine.FaultCode() == 0) return;
    }
    CountAbandonedScanEngineInstance();
}

uint32_t EngineTable::Release() {
    // Scans still running end early, so their engines come back quickly.
    RequestStopAll();
    std::unique_ptr<Occupant> taken[kEngineSlots];
    uint32_t abandoned = 0;
    {
        ExclusiveSrwGuard guard(&m_lock);
        for (int slot = 0; slot < kEngineSlots; ++slot) taken[slot] = std::move(m_slots[slot]);
        const DWORD begun = GetTickCount();
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            if (!WaitUntilLeftLocked(taken[slot], begun)) {
                taken[slot]->engine->Abandon();
                taken[slot]->stranded = true;
                taken[slot].release();
                abandoned |= SlotBit(slot);
            }
        }
    }
    BOOLEAN shutdown = FALSE;
    for (std::unique_ptr<Occupant>& occupant : taken) Destroy(std::move(occupant), &shutdown);
    ReportAbandoned(abandoned);
    if (shutdown) {
        ExclusiveSrwGuard guard(&m_lock);
        if (std::none_of(std::begin(m_slots), std::end(m_slots),
                         [](const std::unique_ptr<Occupant>& occupant) { return !!occupant; }))
            m_exists = false;
    }
    return abandoned;
}

// The library is loaded and freed outside the lock, so a load that blocks holds no access:
// meanwhile the slots stay empty, since nothing is placed while m_reloading is set.
bool EngineTable::ReloadLibraryIfDue() {
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (m_reloading ||
            std::any_of(std::begin(m_slots), std::end(m_slots),
                        [](const std::unique_ptr<Occupant>& occupant) { return !!occupant; }))
            return false;
        m_reloading = true;
    }
    const bool reloaded = ReloadScanEngineIfDue();
    {
        ExclusiveSrwGuard guard(&m_lock);
        m_reloading = false;
        if (reloaded) {
            m_next_worn_reload = 0;
            m_reloads_held_for_tls = false;
        }
        WakeAllConditionVariable(&m_changed);
    }
    if (reloaded)
        ReportEngineEvent(L"Antivirus engine library reloaded after engine faults",
                          SVC_EVENT_ENGINE_LIBRARY_RELOADED);
    return reloaded;
}

// One slot at a time and outside the lock: accesses on a slot being renewed are served by its
// old engine until the new one is in.
EngineTable::Renewal EngineTable::RenewEngines() {
    ++m_renewals;
    Renewal renewal;
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        {
            ExclusiveSrwGuard guard(&m_lock);
            if (!m_exists) break;
            if (!m_slots[slot]) continue;
        }
        std::unique_ptr<Occupant> made;
        std::unique_ptr<Occupant> replaced;
        int32_t code = 0;
        try {
            code = Prepare(slot, &made);
            if (code == 0 && Exchange(slot, &made, &replaced)) renewal.renewed |= SlotBit(slot);
        } catch (...) {
            // Out of memory: the slot keeps its engine.
            renewal.failed |= SlotBit(slot);
        }
        if (code != 0) {
            renewal.failed |= SlotBit(slot);
            if (renewal.first_failure == 0) renewal.first_failure = code;
        }
        Destroy(std::move(made), nullptr);
        Destroy(std::move(replaced), nullptr);
    }
    ++m_renewals;
    return renewal;
}

bool EngineTable::UseEngineWith(int slot, void (*use)(ScannerEngine*, void*), void* context) {
    if (slot < 0 || slot >= kEngineSlots) return false;
    Lease lease;
    {
        ExclusiveSrwGuard guard(&m_lock);
        Occupant* occupant = WaitWhileMadeLocked(slot);
        if (!occupant) {
            // A repair thread that could not start is started by the slot's next access.
            if ((m_slots_to_repair & SlotBit(slot)) && !m_repairing) StartRepairerLocked();
            return false;
        }
        lease = Lease(this, occupant);
    }
    ScannerEngine* engine = lease.Get()->engine.get();
    use(engine, context);
    const DWORD fault = engine->FaultCode();
    if (fault == 0) return true;
    // Given back below, with the faulted engine taken out in the same step.
    Occupant* occupant = lease.Keep();
    std::unique_ptr<Occupant> faulted;
    bool replace = false;
    {
        ExclusiveSrwGuard guard(&m_lock);
        --occupant->users;
        if (m_slots[slot].get() == occupant) {
            // Marked before anything that can fail, so the slot is never left empty for good.
            m_slots_to_repair |= SlotBit(slot);
            ++m_makers[slot];
            faulted = DetachLocked(slot);
            replace = true;
        } else if (occupant->stranded && occupant->users == 0) {
            UnlinkStrandedLocked(occupant);
            faulted.reset(occupant);
        }
        WakeAllConditionVariable(&m_changed);
    }
    // Taken out meanwhile (a release, or another user's replacement): that one frees it.
    if (replace) {
        ReplaceFaulted(slot, std::move(faulted), fault);
    } else {
        Destroy(std::move(faulted), nullptr);
    }
    return true;
}

void EngineTable::ReplaceFaulted(int slot, std::unique_ptr<Occupant> faulted, DWORD fault) {
    Destroy(std::move(faulted), nullptr);
    bool reloading = false;
    try {
        if (WornReloadDue()) {
            ReloadWornLibrary(&reloading);
        } else {
            std::unique_ptr<Occupant> made;
            if (Prepare(slot, &made) == 0) Place(slot, &made);
            Destroy(std::move(made), nullptr);
        }
    } catch (...) {
        // Out of memory: the slot stays marked, and the repair thread makes its engine.
    }
    bool scans;
    {
        ExclusiveSrwGuard guard(&m_lock);
        --m_makers[slot];
        if (reloading) {
            for (int& makers : m_makers) --makers;
        }
        WakeAllConditionVariable(&m_changed);
        // A reload after faults under way on another thread refused this slot's engine and makes
        // it.
        scans = WaitWhileMadeLocked(slot) != nullptr;
        SettleRepairsLocked();
    }
    std::wstring text =
        L"Antivirus engine fault " + std::to_wstring(fault) + L" in slot " + std::to_wstring(slot) +
        (scans ? L", engine made anew" : L", engine could not be made anew, retrying");
    ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINE_FAULT);
}

// Abandoned instances keep their memory until the library is unloaded, so a file that faults the
// engine at every access would otherwise grow the service without bound between restarts.
void EngineTable::ReloadWornLibrary(bool* marked) {
    std::unique_ptr<Occupant> taken[kEngineSlots];
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (!m_exists) return;
        // Marked before anything that can fail, so no slot is left empty for good.
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            taken[slot] = DetachLocked(slot);
            m_slots_to_repair |= SlotBit(slot);
            ++m_makers[slot];
        }
        *marked = true;
        ++m_worn_reloads;
    }
    {
        // However the wait ends (out of memory included), engines may be placed again after it.
        struct PlacingHeld {
            EngineTable* table;
            ~PlacingHeld() {
                ExclusiveSrwGuard guard(&table->m_lock);
                --table->m_worn_reloads;
            }
        } placing_held{this};
        for (std::unique_ptr<Occupant>& occupant : taken) Destroy(std::move(occupant), nullptr);
        // Scans still inside the engines taken out hold the library for a moment. One that stays
        // (a stuck call) keeps it: the next try comes after as many faults again, or at a
        // restart.
        const DWORD begun = GetTickCount();
        while (!ReloadLibraryIfDue()) {
            // Reloaded meanwhile by a restart.
            if (AbandonedScanEngineInstances() <= kAbandonedInstancesBeforeReload) break;
            if (GetTickCount() - begun >= kWornReloadWaitMs) {
                ExclusiveSrwGuard guard(&m_lock);
                m_next_worn_reload =
                    AbandonedScanEngineInstances() + kAbandonedInstancesBeforeReload;
                break;
            }
            Sleep(kWornReloadPollMs);
        }
    }
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        {
            ExclusiveSrwGuard guard(&m_lock);
            if (!m_exists) return;
            if (m_slots[slot]) continue;
        }
        std::unique_ptr<Occupant> made;
        if (Prepare(slot, &made) == 0) Place(slot, &made);
        Destroy(std::move(made), nullptr);
    }
}

EngineTable::Occupant* EngineTable::WaitWhileMadeLocked(int slot) {
    // Every scan request passes here: the clock is read only when there is something to wait for.
    if (m_slots[slot] || m_makers[slot] == 0) return m_slots[slot].get();
    const DWORD begun = GetTickCount();
    while (!m_slots[slot] && m_makers[slot] > 0 &&
           m_lock.WaitWithin(&m_changed, begun, kMadeWaitMs)) {
    }
    return m_slots[slot].get();
}

bool EngineTable::WornReloadDue() {
    const uint32_t abandoned = AbandonedScanEngineInstances();
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (abandoned <= kAbandonedInstancesBeforeReload || abandoned < m_next_worn_reload)
            return false;
    }
    if (ScanEngineReloadHasRoom()) return true;
    bool first = false;
    {
        ExclusiveSrwGuard guard(&m_lock);
        first = !m_reloads_held_for_tls;
        m_reloads_held_for_tls = true;
        // The probe briefly takes every index left, failing any other thread's TlsAlloc
        // meanwhile: it runs once a bound's worth of faults, not at each fault.
        m_next_worn_reload = abandoned + kAbandonedInstancesBeforeReload;
    }
    // A reload then would end the process; the abandoned instances' memory stays until a restart.
    if (first) {
        const std::wstring text =
            L"Antivirus engine library not reloaded after engine faults: fewer than " +
            std::to_wstring(kTlsIndexesKeptFree) +
            L" thread-local storage indexes are left (each load of the library keeps one); "
            L"abandoned engine instances stay in memory until the service starts again";
        ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINES_DEGRADED);
    }
    return false;
}

void EngineTable::SettleRepairsLocked() {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (m_slots[slot]) m_slots_to_repair &= ~SlotBit(slot);
    }
    if (!m_repairing) StartRepairerLocked();
}

void EngineTable::RequestStopAll() {
    ForEachEngine([](ScannerEngine* engine) { engine->RequestStop(); });
}

void EngineTable::CancelRunningScans() {
    ForEachEngine([](ScannerEngine* engine) { engine->CancelScan(); });
}

void EngineTable::CancelScanOf(int slot) {
    if (slot < 0 || slot >= kEngineSlots) return;
    // The slot's engine and those taken out of it while a scan was inside; a handful at most.
    constexpr int kMostReached = 16;
    Lease reached[kMostReached];
    int count = 0;
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (m_slots[slot]) reached[count++] = Lease(this, m_slots[slot].get());
        for (Occupant* at = m_stranded[slot]; at && count < kMostReached; at = at->next_stranded)
            reached[count++] = Lease(this, at);
    }
    for (int i = 0; i < count; ++i) reached[i].Get()->engine->CancelScan();
}

uint32_t EngineTable::ReplaceEnginesStillInUse() {
    uint32_t busy = 0;
    {
        ExclusiveSrwGuard guard(&m_lock);
        const DWORD begun = GetTickCount();
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            if (!WaitUntilLeftLocked(m_slots[slot], begun)) busy |= SlotBit(slot);
        }
    }
    uint32_t abandoned = 0;
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (!(busy & SlotBit(slot))) continue;
        // Made before the stuck one leaves its slot, so the slot is empty for no access.
        std::unique_ptr<Occupant> made;
        try {
            Prepare(slot, &made);
        } catch (...) {
            // Out of memory: the slot is left to its repair.
        }
        if (ReplaceStuck(slot, &made)) abandoned |= SlotBit(slot);
        Destroy(std::move(made), nullptr);
    }
    ReportAbandoned(abandoned);
    return abandoned;
}

bool EngineTable::WaitUntilLeftLocked(const std::unique_ptr<Occupant>& occupant, DWORD begun) {
    while (occupant && occupant->users > 0) {
        if (!m_lock.WaitWithin(&m_changed, begun, kReleaseWaitMs)) return false;
    }
    return true;
}

bool EngineTable::ReplaceStuck(int slot, std::unique_ptr<Occupant>* made) {
    ExclusiveSrwGuard guard(&m_lock);
    Occupant* stuck = m_slots[slot].get();
    if (!stuck || stuck->users == 0) return false;
    stuck->engine->Abandon();
    // Stranded: its last user frees it.
    DetachLocked(slot);
    if (*made && PlaceableLocked(**made)) {
        m_slots[slot] = std::move(*made);
        WakeAllConditionVariable(&m_changed);
    } else {
        m_slots_to_repair |= SlotBit(slot);
        if (!m_repairing) StartRepairerLocked();
    }
    return true;
}

void EngineTable::ReportAbandoned(uint32_t slots) {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (!(slots & SlotBit(slot))) continue;
        std::wstring text = L"Antivirus engine of slot " + std::to_wstring(slot) +
                            L" did not return from a scan, abandoned";
        ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINE_FAULT);
    }
}

void EngineTable::ForEachEngine(void (*act)(ScannerEngine*)) {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        Lease lease;
        {
            ExclusiveSrwGuard guard(&m_lock);
            if (!m_slots[slot]) continue;
            lease = Lease(this, m_slots[slot].get());
        }
        act(lease.Get()->engine.get());
    }
}

void EngineTable::ScheduleRepair(int slot) {
    ExclusiveSrwGuard guard(&m_lock);
    m_slots_to_repair |= SlotBit(slot);
    if (!m_repairing) StartRepairerLocked();
}

void EngineTable::StartRepairerLocked() {
    if (m_repairs_ended || m_repairing || m_slots_to_repair == 0) return;
    // A thread that ended cleared m_repairing as its last step; it only has to return.
    if (m_repairer.joinable()) m_repairer.join();
    try {
        m_repairer = std::thread(&EngineTable::RepairSlots, this);
        m_repairing = true;
    } catch (...) {
        // No thread now: the next mark or access of a marked slot tries again.
    }
}

bool EngineTable::WaitUnlessRepairsEnd(DWORD delay_ms) {
    ExclusiveSrwGuard guard(&m_lock);
    const DWORD begun = GetTickCount();
    while (!m_repairs_ended) {
        if (!m_lock.WaitWithin(&m_changed, begun, delay_ms)) return true;
    }
    return false;
}

void EngineTable::RepairSlots() {
    RetryBackoff backoff(kFirstRetryDelayMs, kLongestRetryDelayMs);
    while (WaitUnlessRepairsEnd(backoff.DelayMs())) {
        // Taken off the list first, so a slot that faults again meanwhile is marked anew.
        uint32_t slots;
        {
            ExclusiveSrwGuard guard(&m_lock);
            slots = m_slots_to_repair;
            m_slots_to_repair = 0;
        }
        uint32_t failed = 0;
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            if (!(slots & SlotBit(slot))) continue;
            bool repaired = false;
            try {
                repaired = RepairSlot(slot);
            } catch (...) {
                // Out of memory: the next round tries again; nothing may end this thread.
            }
            if (!repaired) failed |= SlotBit(slot);
        }
        ExclusiveSrwGuard guard(&m_lock);
        m_slots_to_repair |= failed;
        if (m_slots_to_repair == 0 || m_repairs_ended) break;
        backoff.Lengthen();
    }
    ExclusiveSrwGuard guard(&m_lock);
    m_repairing = false;
    WakeAllConditionVariable(&m_changed);
}

bool EngineTable::RepairSlot(int slot) {
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (!m_exists) return true;
        // Filled meanwhile (a replacement or a fill): nothing was repaired here.
        if (m_slots[slot]) return true;
    }
    std::unique_ptr<Occupant> made;
    if (Prepare(slot, &made) != 0) return false;
    if (!Place(slot, &made)) {
        // Taken meanwhile, the table is gone, or the library was reloaded: the next round sees.
        Destroy(std::move(made), nullptr);
        return false;
    }
    std::wstring text =
        L"Antivirus engine of slot " + std::to_wstring(slot) + L" made anew, scanning again";
    ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINES_RESTORED);
    return true;
}

void EngineTable::AllowRepairs() {
    ExclusiveSrwGuard guard(&m_lock);
    m_repairs_ended = false;
}

void EngineTable::EndRepairs() {
    std::thread repairer;
    {
        ExclusiveSrwGuard guard(&m_lock);
        m_repairs_ended = true;
        WakeAllConditionVariable(&m_changed);
        while (m_repairing) m_lock.Wait(&m_changed, INFINITE);
        m_slots_to_repair = 0;
        repairer.swap(m_repairer);
    }
    if (repairer.joinable()) repairer.join();
}
