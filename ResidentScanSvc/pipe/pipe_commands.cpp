#include "pipe_commands.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "black_list_manager.h"
#include "mini_driver_interface.h"
#include "pipe_protocol.h"
#include "text_conversion.h"

namespace {

const int kFailed = 1;

int MakeReply(const std::string& text, char** reply, uint32_t* reply_length) {
    char* buffer = new (std::nothrow) char[text.size() + 1];
    if (buffer == nullptr) return kFailed;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *reply = buffer;
    *reply_length = static_cast<uint32_t>(text.size());
    return 0;
}

// Whether a path's name has the form of an 8.3 short name that stands for a longer one: up to
// eight characters holding "~", and an extension of up to three. (Windows numbers them, "~1";
// other file systems may put a hash after the "~".)
bool LooksShort(std::string_view name) {
    const size_t tilde = name.find('~');
    if (tilde == std::string_view::npos) return false;
    const size_t dot = name.find('.');
    const size_t base = dot == std::string_view::npos ? name.size() : dot;
    return base <= 8 && tilde < base &&
           (dot == std::string_view::npos || name.size() - dot - 1 <= 3);
}

bool HasShortName(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        if (LooksShort(std::string_view(path).substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The list knows a file under its long name, which every access reports; a short name would
// miss it. A short name that names no file cannot be expanded, and is refused.
bool ExpandShortName(std::string* path) {
    if (!HasShortName(*path)) return true;
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(path->c_str());
    if (!wide) return false;
    DWORD size = GetLongPathNameW(wide.get(), nullptr, 0);
    if (size == 0) return false;
    std::wstring long_path(size, L'\0');
    DWORD written = GetLongPathNameW(wide.get(), &long_path[0], size);
    if (written == 0 || written >= size) return false;
    long_path.resize(written);
    AnsiText ansi;
    if (!WideToAnsiExact(long_path.c_str(), &ansi)) return false;
    *path = ansi.get();
    return true;
}

OasvcCommandHandler::OasvcCommandHandler(BlackListManager* black_list, OasvcFilterCommands* filter)
    : m_black_list(black_list), m_filter(filter) {}

int OasvcCommandHandler::DispatchRequest(const char* text, char** reply, uint32_t* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    m_changed.clear();
    if (m_black_list == nullptr || text == nullptr) return kFailed;
    Handler handler = FindHandler(ParseCommandCode(text));
    if (handler == nullptr) return kFailed;
    int result = (this->*handler)(text, reply, reply_length);
    if (result != 0) {
        delete[] * reply;
        *reply = nullptr;
        *reply_length = 0;
    }
    return result;
}

OasvcCommandHandler::Handler OasvcCommandHandler::FindHandler(int code) const {
    switch (code) {
        case CMD_RELEASE:
            return &OasvcCommandHandler::HandleRelease;
        case CMD_BLOCK:
            return &OasvcCommandHandler::HandleBlock;
        case CMD_LIST:
            return &OasvcCommandHandler::HandleList;
        case CMD_SCAN_DELETE:
            return &OasvcCommandHandler::HandleScanDelete;
        case CMD_QUERY:
            return &OasvcCommandHandler::HandleQuery;
        case CMD_ADD:
            return &OasvcCommandHandler::HandleAdd;
        case CMD_REMOVE:
            return &OasvcCommandHandler::HandleRemove;
        case CMD_LIST_TIMED:
            return &OasvcCommandHandler::HandleListTimed;
        case CMD_QUERY_ENTRY:
            return &OasvcCommandHandler::HandleQueryEntry;
        default:
            return nullptr;  // CMD_RESERVED is refused like any unknown code
    }
}

int OasvcCommandHandler::RunForEachPath(const char* text, FilterStep filter_step,
                                        ListStep list_step, char** reply, uint32_t* reply_length,
                                        FilterStep after_step) {
    if (m_filter == nullptr) return kFailed;
    // One path at a time: the request may hold millions of them.
    RequestArgumentReader paths(text);
    std::string path;
    if (!paths.Next(&path)) return kFailed;
    // A failing path does not stop the others; the list's own results are not a failure.
    bool all_done = true;
    do {
        if (!ExpandShortName(&path) || (m_filter->*filter_step)(path.c_str()) != 0) {
            all_done = false;
            continue;
        }
        if (list_step(m_black_list, path.c_str())) m_changed.push_back(path);
        if (after_step && (m_filter->*after_step)(path.c_str()) != 0) all_done = false;
    } while (paths.Next(&path));
    return all_done ? MakeReply(REPLY_OK, reply, reply_length) : kFailed;
}

// Release and block: the driver forgets its cached verdict first, which also shows that it can
// (a path it cannot is left unchanged), and again after the list change, since a scan in
// between cached a verdict of the old list.
int OasvcCommandHandler::HandleRelease(const char* text, char** reply, uint32_t* reply_length) {
    return RunForEachPath(
        text, &OasvcFilterCommands::InvalidateCacheEntry,
        [](BlackListManager* list, const char* path) {
            BlackListLock lock(list);
            return list->ReleaseEntry(path) == 0;
        },
        reply, reply_length, &OasvcFilterCommands::InvalidateCacheEntry);
}

int OasvcCommandHandler::HandleBlock(const char* text, char** reply, uint32_t* reply_length) {
    return RunForEachPath(
        text, &OasvcFilterCommands::InvalidateCacheEntry,
        [](BlackListManager* list, const char* path) {
            BlackListLock lock(list);
            return list->RemoveReleasedEntry(path, true) == 1;
        },
        reply, reply_length, &OasvcFilterCommands::InvalidateCacheEntry);
}

int OasvcCommandHandler::HandleList(const char*, char** reply, uint32_t* reply_length) {
    // SerializeList holds the list's lock only to share the entries: the verdicts do not wait
    // for its file checks.
    return m_black_list->SerializeList(reply, reply_length) == 0 ? 0 : kFailed;
}

int OasvcCommandHandler::HandleListTimed(const char*, char** reply, uint32_t* reply_length) {
    return m_black_list->SerializeList(reply, reply_length, true) == 0 ? 0 : kFailed;
}

// Once the engine deleted the file its entry goes. The driver forgets its verdict before and
// after the list change, as for the other commands: a scan in between cached the old list's
// answer. As for remove, a driver that cannot forget does not fail the command: the file is gone.
int OasvcCommandHandler::HandleScanDelete(const char* text, char** reply, uint32_t* reply_length) {
    if (m_filter == nullptr) return kFailed;
    RequestArgumentReader paths(text);
    std::string path;
    if (!paths.Next(&path)) return kFailed;
    bool all_done = true;
    do {
        if (!ExpandShortName(&path) || m_filter->ScanAndDeleteFile(path.c_str()) != 0) {
            all_done = false;
            continue;
        }
        // The file is gone: the audit trail names it whatever the list held.
        m_changed.push_back(path);
        m_filter->InvalidateCacheEntry(path.c_str());
        {
            BlackListLock lock(m_black_list);
            m_black_list->RemoveBlockedEntry(path.c_str(), false);
            m_black_list->RemoveReleasedEntry(path.c_str(), false);
        }
        m_filter->InvalidateCacheEntry(path.c_str());
    } while (paths.Next(&path));
    return all_done ? MakeReply(REPLY_OK, reply, reply_length) : kFailed;
}

int OasvcCommandHandler::HandleQuery(const char* text, char** reply, uint32_t* reply_length) {
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || !ExpandShortName(&paths[0])) return kFailed;
    BlackListEntry entry;
    {
        BlackListLock lock(m_black_list);
        if (m_black_list->GetEntry(paths[0].c_str(), &entry) != 0) return kFailed;
    }
    return MakeReply(MakeQueryReply(entry.m_threat_name), reply, reply_length);
}

// Unlike query, tells an unlisted path from a refusal, and names the entry whether its file
// exists or not, so a client can say what a change would act on.
int OasvcCommandHandler::HandleQueryEntry(const char* text, char** reply, uint32_t* reply_length) {
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || paths[0].empty() || !ExpandShortName(&paths[0])) return kFailed;
    std::shared_ptr<const BlackListEntries> entries;
    {
        BlackListLock lock(m_black_list);
        entries = m_black_list->ShareEntries();
    }
    const auto found = entries->find(std::string_view(paths[0]));
    if (found == entries->end()) return MakeReply(REPLY_NOT_LISTED, reply, reply_length);
    const BlackListEntry& entry = *found->second;
    return MakeReply(
        MakeEntryReply(found->first, entry.m_released, entry.m_threat_name, entry.m_detection_time),
        reply, reply_length);
}

int OasvcCommandHandler::HandleAdd(const char* text, char** reply, uint32_t* reply_length) {
    if (m_filter == nullptr) return kFailed;
    std::vector<std::string> arguments = SplitRequestArguments(text, 2);
    if (arguments.size() < 2 || arguments[0].empty() || arguments[1].empty()) return kFailed;
    if (!ExpandShortName(&arguments[0])) return kFailed;
    {
        BlackListLock lock(m_black_list);
        if (m_black_list->AddAdministratorEntry(arguments[0].c_str(), arguments[1].c_str()) < 0) {
            return kFailed;
        }
    }
    m_changed.push_back(arguments[0]);
    // A verdict the driver cached as clean would let the added file through. The entry stands
    // when the driver cannot forget it, but the caller learns that it is not yet in force.
    if (m_filter->InvalidateCacheEntry(arguments[0].c_str()) != 0) return kFailed;
    return MakeReply(REPLY_OK, reply, reply_length);
}

int OasvcCommandHandler::HandleRemove(const char* text, char** reply, uint32_t* reply_length) {
    if (m_filter == nullptr) return kFailed;
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || !ExpandShortName(&paths[0])) return kFailed;
    // Forgotten before and after, as release and block do: a scan in between cached the old
    // list's answer. A path the driver no longer caches is still removed from the list.
    m_filter->InvalidateCacheEntry(paths[0].c_str());
    bool removed = false;
    {
        BlackListLock lock(m_black_list);
        removed = m_black_list->RemoveBlockedEntry(paths[0].c_str(), false) == 0;
        removed = m_black_list->RemoveReleasedEntry(paths[0].c_str(), false) == 0 || removed;
    }
    if (removed) m_changed.push_back(paths[0]);
    m_filter->InvalidateCacheEntry(paths[0].c_str());
    return MakeReply(REPLY_OK, reply, reply_length);
}

int32_t OasvcMiniDriverCommands::InvalidateCacheEntry(const char* path) {
    return m_filter->InvalidateCacheEntry(path);
}

int32_t OasvcMiniDriverCommands::ScanAndDeleteFile(const char* path) {
    return m_filter->ScanAndDeleteFile(path);
}
