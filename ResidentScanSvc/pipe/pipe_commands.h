#pragma once
// The commands of the command pipe, run against the black list and the filter connection.
#include <cstdint>
#include <string>
#include <vector>

class BlackListManager;
class MiniDriverInterface;

// What the commands need of the filter connection.
class OasvcFilterCommands {
public:
    virtual ~OasvcFilterCommands() = default;
    // Each takes a zero-terminated ANSI path; 0 on success.
    virtual int32_t InvalidateCacheEntry(const char* path) = 0;
    virtual int32_t ScanAndDeleteFile(const char* path) = 0;
};

// The filter commands on a MiniDriverInterface, which the caller keeps alive.
class OasvcMiniDriverCommands : public OasvcFilterCommands {
public:
    explicit OasvcMiniDriverCommands(MiniDriverInterface* filter) : m_filter(filter) {}
    int32_t InvalidateCacheEntry(const char* path) override;
    int32_t ScanAndDeleteFile(const char* path) override;

private:
    MiniDriverInterface* m_filter;
};

// Replaces 8.3 short names in an ANSI path with the long names of the file they name. True when
// the path holds none, or the file exists and its long path converts to ANSI exactly; false
// (path unchanged) when a short name names no file.
bool ExpandShortName(std::string* path);

class OasvcCommandHandler {
public:
    // Lent pointers; either may be null, which fails the commands that need it.
    OasvcCommandHandler(BlackListManager* black_list, OasvcFilterCommands* filter);

    // Runs one request text. 0 with *reply a new[] buffer of *reply_length bytes plus a zero
    // byte; non-zero with *reply null and *reply_length 0.
    int DispatchRequest(const char* text, char** reply, uint32_t* reply_length);

    // The paths whose entry (or file) the last request changed, in request order: a request that
    // fails part way has changed some. An add's path is there whenever its entry stands.
    const std::vector<std::string>& ChangedPaths() const { return m_changed; }

private:
    using Handler = int (OasvcCommandHandler::*)(const char*, char**, uint32_t*);
    Handler FindHandler(int code) const;

    using FilterStep = int32_t (OasvcFilterCommands::*)(const char*);
    // True when it changed the path's entry; it takes the list's lock itself, where the
    // compiler sees which calls it guards.
    using ListStep = bool (*)(BlackListManager*, const char*);
    // For every path argument (its short names expanded): filter_step, and when it succeeds
    // list_step, then after_step when given. Replies "%@0" when every
    // filter step succeeded.
    int RunForEachPath(const char* text, FilterStep filter_step, ListStep list_step, char** reply,
                       uint32_t* reply_length, FilterStep after_step = nullptr);

    int HandleRelease(const char* text, char** reply, uint32_t* reply_length);
    int HandleBlock(const char* text, char** reply, uint32_t* reply_length);
    int HandleList(const char* text, char** reply, uint32_t* reply_length);
    int HandleListTimed(const char* text, char** reply, uint32_t* reply_length);
    int HandleScanDelete(const char* text, char** reply, uint32_t* reply_length);
    int HandleQuery(const char* text, char** reply, uint32_t* reply_length);
    int HandleQueryEntry(const char* text, char** reply, uint32_t* reply_length);
    int HandleAdd(const char* text, char** reply, uint32_t* reply_length);
    int HandleRemove(const char* text, char** reply, uint32_t* reply_length);

    BlackListManager* m_black_list;
    OasvcFilterCommands* m_filter;
    std::vector<std::string> m_changed;
};
