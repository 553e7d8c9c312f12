#pragma once
// The commands of the command pipe, run against the black list and the filter connection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// A reply's text, held once: a list's text stays in the buffer the list made it in, which may be
// megabytes.
class OasvcReply {
public:
    void Set(std::string text);
    void Adopt(std::unique_ptr<char[]> text, uint32_t length);
    // Frees what it held.
    void Clear();
    std::string_view Text() const;

private:
    std::string m_text;
    std::unique_ptr<char[]> m_adopted;  // when set, the text, of m_adopted_length bytes
    uint32_t m_adopted_length = 0;
};

class OasvcCommandHandler {
public:
    // Lent pointers; either may be null, which fails the commands that need it.
    OasvcCommandHandler(BlackListManager* black_list, OasvcFilterCommands* filter);

    // Runs one request text. 0 with *reply the reply text; non-zero with *reply empty. Memory
    // running out throws.
    int DispatchRequest(const char* text, OasvcReply* reply);

    // The paths whose entry (or file) the last request changed, in request order: a request that
    // fails part way has changed some. An add's path is there whenever its entry stands.
    const std::vector<std::string>& ChangedPaths() const { return m_changed; }

private:
    using Handler = int (OasvcCommandHandler::*)(const char*, OasvcReply*);
    static Handler FindHandler(int code);

    // One path's part of a command: false when it failed; *changed when it changed the path's
    // entry or file.
    using PathStep = bool (OasvcCommandHandler::*)(const char* path, bool* changed);
    // The step for every path argument (its short names expanded), each path whatever the others
    // did. Replies "%@0" when every step succeeded.
    int RunForEachPath(const char* text, PathStep step, OasvcReply* reply);

    // True when it changed the path's entry; it takes the list's lock itself, where the
    // compiler sees which calls it guards.
    using ListStep = bool (*)(BlackListManager*, const char*);
    // Release and block: list_step between two forgets of the driver's cached verdict, each of
    // which must succeed.
    bool ChangeBetweenForgets(const char* path, ListStep list_step, bool* changed);
    bool ReleasePath(const char* path, bool* changed);
    bool BlockPath(const char* path, bool* changed);
    bool ScanDeletePath(const char* path, bool* changed);
    // Removes the path's entry in either state between two forgets of the driver's cached
    // verdict, whose results are not looked at. True when an entry went.
    bool RemoveBetweenForgets(const char* path);

    int HandleRelease(const char* text, OasvcReply* reply);
    int HandleBlock(const char* text, OasvcReply* reply);
    int HandleList(const char* text, OasvcReply* reply);
    int HandleListTimed(const char* text, OasvcReply* reply);
    int HandleScanDelete(const char* text, OasvcReply* reply);
    int HandleQuery(const char* text, OasvcReply* reply);
    int HandleQueryEntry(const char* text, OasvcReply* reply);
    int HandleAdd(const char* text, OasvcReply* reply);
    int HandleRemove(const char* text, OasvcReply* reply);

    BlackListManager* m_black_list;
    OasvcFilterCommands* m_filter;
    std::vector<std::string> m_changed;
};
