/*
 * Writes the service's state as registry values under one volatile key, and reads it back for
 * tools in other processes. Each publishing function opens the key through WithStateKey, writes
 * its values and returns 0 or the first Windows error; once one write fails, the later ones are
 * skipped. No lock spans several values, so the order of writing carries the meaning: the value a
 * reader waits for or trusts goes last. SvcPublishStart must come before the other publishing
 * calls, because it deletes the key and sets the reload counters to 0.
 */
#include "svc_published_state.h"

#include <cwchar>
#include <utility>

#include "win_handles.h"

namespace {

// The writers and SvcReadPublishedState share these names. Readers find the values by them, so
// changing one cuts off a tool built with the old name.
const wchar_t kProcessIdValue[] = L"ProcessId";
const wchar_t kPhaseValue[] = L"Phase";
const wchar_t kReloadsStartedValue[] = L"ReloadsStarted";
const wchar_t kReloadsDoneValue[] = L"ReloadsDone";
const wchar_t kReloadChangesValue[] = L"ReloadChanges";
const wchar_t kReloadRefusedValue[] = L"ReloadRefused";
const wchar_t kProtectionValue[] = L"Protection";
const wchar_t kProtectionReasonValue[] = L"ProtectionReason";
const wchar_t kProtectionSinceValue[] = L"ProtectionSince";
const wchar_t kEnginesValue[] = L"Engines";
const wchar_t kEngineSlotsValue[] = L"EngineSlots";
const wchar_t kEngineLibraryValue[] = L"EngineLibrary";
const wchar_t kDatabaseTimeValue[] = L"SignatureDatabaseTime";
const wchar_t kDatabaseVersionValue[] = L"SignatureDatabaseVersion";
const wchar_t kSelfTestValue[] = L"SelfTest";
const wchar_t kSelfTestTimeValue[] = L"SelfTestTime";
const wchar_t kFailedScansValue[] = L"FailedScansLastMinute";
const wchar_t kSettingsInForceValue[] = L"SettingsInForce";

DWORD OpenForWriting(RegistryKey* key) {
    HKEY opened = nullptr;
    // Opens the key or creates it when it is gone, so a publish after a deletion succeeds but
    // leaves only its own values there. The volatile option takes effect only on creation. Query
    // access is needed besides set access because the reload counters are read before they are
    // raised.
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SVC_STATE_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &opened, nullptr);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    key->Reset(opened);
    return 0;
}

DWORD SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&value), sizeof value));
}

DWORD SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
    // The size is in bytes and includes the final null: "started" takes (7 + 1) * 2 = 16. For
    // REG_MULTI_SZ that same null is the one that closes the list, so the caller ends each string
    // with its own null and adds no other.
    return static_cast<DWORD>(
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

DWORD ReadDword(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    // A missing value or one of another type reads as 0, so callers cannot tell it from a stored
    // 0. A counter that is not there yet therefore begins at 1 when raised.
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

// A REG_SZ or REG_MULTI_SZ value as its strings; none when missing.
std::vector<std::wstring> ReadStrings(HKEY key, const wchar_t* name, DWORD flags) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return {};
    // The first call gave the size in bytes. The two extra zeros matter for REG_SZ, which has just
    // its own null: they supply the empty string at which the loop below stops. If the value has
    // outgrown the buffer by the second call, that call fails and the result is empty.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, name, flags, nullptr, buffer.data(), &size) != ERROR_SUCCESS)
        return {};
    std::vector<std::wstring> values;
    // Steps over each string and its null. An empty string ends the walk, so an empty REG_SZ gives
    // no strings, and ReadText returns the same for it as for a missing value.
    for (const wchar_t* text = buffer.data(); *text != L'\0'; text += wcslen(text) + 1)
        values.emplace_back(text);
    return values;
}

std::wstring ReadText(HKEY key, const wchar_t* name) {
    const std::vector<std::wstring> text = ReadStrings(key, name, RRF_RT_REG_SZ);
    return text.empty() ? std::wstring() : text[0];
}

template <typename Write>
DWORD WithStateKey(Write&& write) {
    RegistryKey key;
    const DWORD error = OpenForWriting(&key);
    // The write runs only with an open key, and its own error becomes the result.
    return error != 0 ? error : write(key.Get());
}

}  // namespace

bool SvcSameProtection(const SvcPublishedProtection& a, const SvcPublishedProtection& b) {
    // SvcProtectionMonitor::Publish skips the write when this is true, so a new published field
    // must be compared here too; otherwise a change in it alone would not reach the key. The field
    // since is left out because Publish sets it only after comparing.
    return a.level == b.level && a.reason == b.reason && a.engines == b.engines &&
           a.engine_slots == b.engine_slots && a.engine_library == b.engine_library &&
           a.database_time == b.database_time && a.database_version == b.database_version &&
           a.self_test == b.self_test && a.self_test_time == b.self_test_time &&
           a.failed_scans_last_minute == b.failed_scans_last_minute;
}

const wchar_t* SvcPhaseName(SvcPhase phase) {
    switch (phase) {
        case SVC_PHASE_STARTING:
            return L"starting";
        case SVC_PHASE_STARTED:
            return L"started";
        case SVC_PHASE_FAILED:
            return L"failed";
        case SVC_PHASE_STOPPING:
            return L"stopping";
    }
    return L"unknown";
}

DWORD SvcPublishStart(SvcPhase phase) {
    // A key left by an earlier run (a crash) holds that run's counters.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SVC_STATE_KEY);
    return WithStateKey([&](HKEY key) {
        DWORD error = SetDword(key, kReloadsStartedValue, 0);
        if (error == 0) error = SetDword(key, kReloadsDoneValue, 0);
        if (error == 0) error = SetText(key, kPhaseValue, REG_SZ, SvcPhaseName(phase));
        // Written last: a reader that finds this process's id also finds the phase and the zeroed
        // counters already in place. The result of the deletion above is ignored, as there is
        // often no old key to delete.
        if (error == 0) error = SetDword(key, kProcessIdValue, GetCurrentProcessId());
        return error;
    });
}

DWORD SvcPublishPhase(SvcPhase phase) {
    return WithStateKey(
        [&](HKEY key) { return SetText(key, kPhaseValue, REG_SZ, SvcPhaseName(phase)); });
}

DWORD SvcPublishReloadStarted() {
    return WithStateKey([](HKEY key) {
        // The read and the write are two separate registry calls, so calls must not overlap: two
        // that both read 4 would both store 5.
        return SetDword(key, kReloadsStartedValue, ReadDword(key, kReloadsStartedValue) + 1);
    });
}

DWORD SvcPublishSettingsInForce(const std::wstring& text) {
    return WithStateKey(
        [&](HKEY key) { return SetText(key, kSettingsInForceValue, REG_SZ, text); });
}

// The level is written last, so a reader that sees it sees the values it was judged from.
DWORD SvcPublishProtection(const SvcPublishedProtection& protection) {
    return WithStateKey([&](HKEY key) {
        // The table holds pointers to the caller's strings, not copies, and its order is the order
        // of writing. Add new texts above the level, which has to stay last.
        const std::pair<const wchar_t*, const std::wstring*> texts[] = {
            {kProtectionReasonValue, &protection.reason},
            {kProtectionSinceValue, &protection.since},
            {kEngineLibraryValue, &protection.engine_library},
            {kDatabaseTimeValue, &protection.database_time},
            {kDatabaseVersionValue, &protection.database_version},
            {kSelfTestValue, &protection.self_test},
            {kSelfTestTimeValue, &protection.self_test_time},
            {kProtectionValue, &protection.level},
        };
        DWORD error = SetDword(key, kEnginesValue, protection.engines);
        if (error == 0) error = SetDword(key, kEngineSlotsValue, protection.engine_slots);
        if (error == 0)
            error = SetDword(key, kFailedScansValue, protection.failed_scans_last_minute);
        for (const auto& text : texts) {
            // After a failure the remaining texts are skipped, so the old level stays in the key,
            // possibly beside some new values, until a later call succeeds.
            if (error == 0) error = SetText(key, text.first, REG_SZ, *text.second);
        }
        return error;
    });
}

// The outcome is written before the count moves, so a reader that sees the count sees it.
DWORD SvcPublishReloadDone(const std::wstring& changes, const std::vector<std::wstring>& refused) {
    return WithStateKey([&](HKEY key) {
        std::wstring multi;
        // Each value gets its own null, and SetText adds the closing one: "a" and "b" are stored
        // as five characters, 10 bytes. A refused value must not be empty, since ReadStrings would
        // take it for the end of the list.
        for (const std::wstring& value : refused) multi += value + L'\0';
        DWORD error = SetText(key, kReloadChangesValue, REG_SZ, changes);
        if (error == 0) error = SetText(key, kReloadRefusedValue, REG_MULTI_SZ, multi);
        if (error == 0)
            error = SetDword(key, kReloadsDoneValue, ReadDword(key, kReloadsDoneValue) + 1);
        return error;
    });
}

bool SvcReadPublishedState(SvcPublishedState* state) {
    HKEY opened = nullptr;
    // On failure the state is left as the caller passed it. Once the key is open the result is
    // true, and values that are missing come back as 0 or empty.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SVC_STATE_KEY, 0, KEY_QUERY_VALUE, &opened) !=
        ERROR_SUCCESS)
        return false;
    RegistryKey key(opened);
    state->process_id = ReadDword(key.Get(), kProcessIdValue);
    state->phase = ReadText(key.Get(), kPhaseValue);
    state->reloads_started = ReadDword(key.Get(), kReloadsStartedValue);
    // Read before the outcome, the reverse of the order SvcPublishReloadDone writes in, so the
    // outcome read next is at least as new as this count.
    state->reloads_done = ReadDword(key.Get(), kReloadsDoneValue);
    state->reload_changes = ReadText(key.Get(), kReloadChangesValue);
    state->reload_refused = ReadStrings(key.Get(), kReloadRefusedValue, RRF_RT_REG_MULTI_SZ);
    state->settings_in_force = ReadText(key.Get(), kSettingsInForceValue);
    SvcPublishedProtection& protection = state->protection;
    // The level is read before the values it was judged from, for the same reason: it is the last
    // one written. A publish in between can still make those values newer than the level.
    protection.level = ReadText(key.Get(), kProtectionValue);
    protection.reason = ReadText(key.Get(), kProtectionReasonValue);
    protection.since = ReadText(key.Get(), kProtectionSinceValue);
    protection.engines = ReadDword(key.Get(), kEnginesValue);
    protection.engine_slots = ReadDword(key.Get(), kEngineSlotsValue);
    protection.engine_library = ReadText(key.Get(), kEngineLibraryValue);
    protection.database_time = ReadText(key.Get(), kDatabaseTimeValue);
    protection.database_version = ReadText(key.Get(), kDatabaseVersionValue);
    protection.self_test = ReadText(key.Get(), kSelfTestValue);
    protection.self_test_time = ReadText(key.Get(), kSelfTestTimeValue);
    protection.failed_scans_last_minute = ReadDword(key.Get(), kFailedScansValue);
    return true;
}
