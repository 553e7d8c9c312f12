/*
 * Gathers the entries the engine side sends to its event sink, so that a test can read them or
 * wait for them. The sink is a plain function without a context, so lock and store are static and
 * shared by all recorders. Creating a recorder empties the store and installs the sink; destroying
 * it removes the sink.
 */
#pragma once
// Catches the scanning side's event-log entries for one test.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_events.h"

struct RecordedEvent {
    std::wstring text;
    DWORD id;
};

class RecordedEvents {
public:
    RecordedEvents() {
        Clear();
        SetEngineEventSinkForTesting(&Record);
    }
    ~RecordedEvents() { SetEngineEventSinkForTesting(nullptr); }
    RecordedEvents(const RecordedEvents&) = delete;
    RecordedEvents& operator=(const RecordedEvents&) = delete;

    std::vector<RecordedEvent> Events() {
        std::lock_guard<std::mutex> guard(Lock());
        return Store();
    }

    // Waits up to timeout_ms for at least count entries; false when they did not come.
    bool WaitFor(size_t count, DWORD timeout_ms) {
        // Polls every 10 ms: a timeout of 25 checks at 0, 10 and 20, then once more after the
        // loop.
        for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
            if (Events().size() >= count) return true;
            Sleep(10);
        }
        return Events().size() >= count;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<RecordedEvent>& Store() {
        static std::vector<RecordedEvent> store;
        return store;
    }
    static void Clear() {
        std::lock_guard<std::mutex> guard(Lock());
        Store().clear();
    }
    static void Record(const wchar_t* text, DWORD id) {
        std::lock_guard<std::mutex> guard(Lock());
        Store().push_back({text, id});
    }
};
