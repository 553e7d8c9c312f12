#include "pipe_commands.h"

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "filter/mini_driver_interface.h"
#include "pipe_protocol.h"
#include "common/text_conversion.h"

namespace {

const int kFailed = 1;

int Reply(std::string text, OasvcReply* reply) {
    reply->Set(std::move(text));
    return 0;
}

// The list keeps its char** contract: its text comes as a new[] buffer, which the reply takes.
int ListReply(BlackListManager* list, bool timed, OasvcReply* reply) {
    char* text = nullptr;
    uint32_t length = 0;
    if (list->SerializeList(&text, &length, timed) != 0) return kFailed;
    reply->Adopt(std::unique_ptr<char[]>(text), length);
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

void OasvcReply::Set(std::string text) {
    Clear();
    m_text = std::move(text);
}

void OasvcReply::Adopt(std::unique_ptr<char[]> text, uint32_t length) {
    Clear();
    m_adopted = std::move(text);
    m_adopted_length = length;
}

void OasvcReply::Clear() {
    std::string().swap(m_text);
    m_adopted.reset();
    m_adopted_length = 0;
}

std::string_view OasvcReply::Text() const {
    return m_adopted ? std::string_view(m_adopted.get(), m_adopted_length) : m_text;
}

OasvcCommandHandler::OasvcCommandHandler(BlackListManager* black_list, OasvcFilterCommands* filter)
    : m_black_list(black_list), m_filter(filter) {}

int OasvcCommandHandler::DispatchRequest(const char* text, OasvcReply* reply) {
    reply->Clear();
    m_changed.clear();
    if (m_black_list == nullptr || text == nullptr) return kFailed;
    Handler handler = FindHandler(ParseCommandCode(text));
    if (handler == nullptr) return kFailed;
    int result = (this->*handler)(text, reply);
    if (result != 0) reply->Clear();
    return result;
}

OasvcCommandHandler::Handler OasvcCommandHandler::FindHandler(int code) {
    // CMD_RESERVED is refused like any unknown code.
    static constexpr struct {
        int code;
        Handler handler;
    } kCommands[] = {
        {CMD_RELEASE, &OasvcCommandHandler::HandleRelease},
        {CMD_BLOCK, &OasvcCommandHandler::HandleBlock},
        {CMD_LIST, &OasvcCommandHandler::HandleList},
        {CMD_SCAN_DELETE, &OasvcCommandHandler::HandleScanDelete},
        {CMD_QUERY, &OasvcCommandHandler::HandleQuery},
        {CMD_ADD, &OasvcCommandHandler::HandleAdd},
        {CMD_REMOVE, &OasvcCommandHandler::HandleRemove},
        {CMD_LIST_TIMED, &OasvcCommandHandler::HandleListTimed},
        {CMD_QUERY_ENTRY, &OasvcCommandHandler::HandleQueryEntry},
    };
    for (const auto& command : kCommands) {
        if (command.code == code) return command.handler;
    }
    return nullptr;
}

int OasvcCommandHandler::RunForEachPath(const char* text, PathStep step, OasvcReply* reply) {
    if (m_filter == nullptr) return kFailed;
    // One path at a time: the request may hold millions of them.
    RequestArgumentReader paths(text);
    std::string path;
    if (!paths.Next(&path)) return kFailed;
    bool all_done = true;
    do {
        bool changed = false;
        if (!ExpandShortName(&path) || !(this->*step)(path.c_str(), &changed)) all_done = false;
        if (changed) m_changed.push_back(path);
    } while (paths.Next(&path));
    return all_done ? Reply(REPLY_OK, reply) : kFailed;
}

// The driver forgets its cached verdict first, which also shows that it can (a path it cannot is
// left unchanged), and again after the list change, since a scan in between cached a verdict of
// the old list. The list's own results are not a failure.
bool OasvcCommandHandler::ChangeBetweenForgets(const char* path, ListStep list_step,
                                               bool* changed) {
    if (m_filter->InvalidateCacheEntry(path) != 0) return false;
    *changed = list_step(m_black_list, path);
    return m_filter->InvalidateCacheEntry(path) == 0;
}

bool OasvcCommandHandler::ReleasePath(const char* path, bool* changed) {
    return ChangeBetweenForgets(
        path,
        [](BlackListManager* list, const char* listed) {
            BlackListLock lock(list);
            return list->ReleaseEntry(listed) == 0;
        },
        changed);
}

bool OasvcCommandHandler::BlockPath(const char* path, bool* changed) {
    return ChangeBetweenForgets(
        path,
        [](BlackListManager* list, const char* listed) {
            BlackListLock lock(list);
            return list->RemoveReleasedEntry(listed, true) == 1;
        },
        changed);
}

// Once the engine deleted the file its entry goes. As for remove, a driver that cannot forget
// does not fail the command: the file is gone.
bool OasvcCommandHandler::ScanDeletePath(const char* path, bool* changed) {
    if (m_filter->ScanAndDeleteFile(path) != 0) return false;
    // The file is gone: the audit trail names it whatever the list held.
    *changed = true;
    RemoveBetweenForgets(path);
    return true;
}

// Forgotten before and after, as release and block do: a scan in between cached the old list's
// answer. A path the driver no longer caches is still removed from the list.
bool OasvcCommandHandler::RemoveBetweenForgets(const char* path) {
    m_filter->InvalidateCacheEntry(path);
    bool removed = false;
    {
        BlackListLock lock(m_black_list);
        removed = m_black_list->RemoveBlockedEntry(path, false) == 0;
        removed = m_black_list->RemoveReleasedEntry(path, false) == 0 || removed;
    }
    m_filter->InvalidateCacheEntry(path);
    return removed;
}

int OasvcCommandHandler::HandleRelease(const char* text, OasvcReply* reply) {
    return RunForEachPath(text, &OasvcCommandHandler::ReleasePath, reply);
}

int OasvcCommandHandler::HandleBlock(const char* text, OasvcReply* reply) {
    return RunForEachPath(text, &OasvcCommandHandler::BlockPath, reply);
}

int OasvcCommandHandler::HandleScanDelete(const char* text, OasvcReply* reply) {
    return RunForEachPath(text, &OasvcCommandHandler::ScanDeletePath, reply);
}

// SerializeList holds the list's lock only to share the entries: the verdicts do not wait for
// its file checks.
int OasvcCommandHandler::HandleList(const char*, OasvcReply* reply) {
    return ListReply(m_black_list, false, reply);
}

int OasvcCommandHandler::HandleListTimed(const char*, OasvcReply* reply) {
    return ListReply(m_black_list, true, reply);
}

int OasvcCommandHandler::HandleQuery(const char* text, OasvcReply* reply) {
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || !ExpandShortName(&paths[0])) return kFailed;
    BlackListEntry entry;
    {
        BlackListLock lock(m_black_list);
        if (m_black_list->GetEntry(paths[0].c_str(), &entry) != 0) return kFailed;
    }
    return Reply(MakeQueryReply(entry.m_threat_name), reply);
}

// Unlike query, tells an unlisted path from a refusal, and names the entry whether its file
// exists or not, so a client can say what a change would act on.
int OasvcCommandHandler::HandleQueryEntry(const char* text, OasvcReply* reply) {
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || paths[0].empty() || !ExpandShortName(&paths[0])) return kFailed;
    std::shared_ptr<const BlackListEntries> entries;
    {
        BlackListLock lock(m_black_list);
        entries = m_black_list->ShareEntries();
    }
    const auto found = entries->find(std::string_view(paths[0]));
    if (found == entries->end()) return Reply(REPLY_NOT_LISTED, reply);
    const BlackListEntry& entry = *found->second;
    return Reply(
        MakeEntryReply(found->first, entry.m_released, entry.m_threat_name, entry.m_detection_time),
        reply);
}

int OasvcCommandHandler::HandleAdd(const char* text, OasvcReply* reply) {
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
    return Reply(REPLY_OK, reply);
}

int OasvcCommandHandler::HandleRemove(const char* text, OasvcReply* reply) {
    if (m_filter == nullptr) return kFailed;
    std::vector<std::string> paths = SplitRequestArguments(text, 1);
    if (paths.empty() || !ExpandShortName(&paths[0])) return kFailed;
    if (RemoveBetweenForgets(paths[0].c_str())) m_changed.push_back(paths[0]);
    return Reply(REPLY_OK, reply);
}

int32_t OasvcMiniDriverCommands::InvalidateCacheEntry(const char* path) {
    return m_filter->InvalidateCacheEntry(path);
}

int32_t OasvcMiniDriverCommands::ScanAndDeleteFile(const char* path) {
    return m_filter->ScanAndDeleteFile(path);
}
