// msi_query: reads a Windows Installer package for the package checks, through the system's
// installer database functions, so a package can be looked at without installing it.
//   msi_query <package> sql <query>            the rows, fields separated by tabs
//   msi_query <package> platform               the platform of the summary ("x64", "Intel")
//   msi_query <package> stream <name> <file>   one stream (an embedded cabinet) saved to a file
// Exit code 0, or 1 with a line on standard error.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The summary property "<platform>;<languages>" (PIDSI_TEMPLATE, left out by WIN32_LEAN_AND_MEAN).
constexpr UINT SUMMARY_TEMPLATE = 7;

// Owns one installer handle, with 0 meaning none, and closes it at the end of its scope. Out()
// passes on the address without closing what is held, so an object is filled only once.
class MsiHandle {
public:
    MsiHandle() = default;
    ~MsiHandle() {
        if (m_handle) MsiCloseHandle(m_handle);
    }
    MsiHandle(const MsiHandle&) = delete;
    MsiHandle& operator=(const MsiHandle&) = delete;
    MSIHANDLE* Out() { return &m_handle; }
    MSIHANDLE Get() const { return m_handle; }

private:
    MSIHANDLE m_handle = 0;
};

// Returns the exit code 1, so callers can report an error and leave in one statement.
int Fail(const char* what, UINT error) {
    fprintf(stderr, "msi_query: %s (%u)\n", what, error);
    return 1;
}

// Gives an empty string for a null field and also when the field cannot be read.
std::string FieldText(MSIHANDLE record, UINT field) {
    if (MsiRecordIsNull(record, field)) return "";
    DWORD length = 0;
    char empty[1] = "";
    // Asks for the size first: with a buffer of length 0 the call reports ERROR_MORE_DATA and sets
    // the length without the terminator. For "abc" that is 3, so 4 chars are allocated, and the
    // second call sets the length back to 3.
    if (MsiRecordGetStringA(record, field, empty, &length) != ERROR_MORE_DATA) return "";
    std::vector<char> text(length + 1);
    length = static_cast<DWORD>(text.size());
    if (MsiRecordGetStringA(record, field, text.data(), &length) != ERROR_SUCCESS) return "";
    return std::string(text.data(), length);
}

int PrintRows(MSIHANDLE database, const char* query) {
    MsiHandle view;
    UINT error = MsiDatabaseOpenViewA(database, query, view.Out());
    if (error != ERROR_SUCCESS) return Fail("query refused", error);
    error = MsiViewExecute(view.Get(), 0);
    if (error != ERROR_SUCCESS) return Fail("query not run", error);
    for (;;) {
        // Declared inside the loop, so the handle of each row is closed before the next row is
        // fetched.
        MsiHandle record;
        error = MsiViewFetch(view.Get(), record.Out());
        if (error == ERROR_NO_MORE_ITEMS) return 0;
        if (error != ERROR_SUCCESS) return Fail("row not read", error);
        const UINT fields = MsiRecordGetFieldCount(record.Get());
        // Record fields are numbered from 1; field 0 is not a column.
        for (UINT field = 1; field <= fields; ++field) {
            printf("%s%s", field > 1 ? "\t" : "", FieldText(record.Get(), field).c_str());
        }
        printf("\n");
    }
}

int PrintPlatform(MSIHANDLE database) {
    MsiHandle summary;
    UINT error = MsiGetSummaryInformationA(database, nullptr, 0, summary.Out());
    if (error != ERROR_SUCCESS) return Fail("summary not read", error);
    UINT type = 0;
    char text[256] = "";
    DWORD length = sizeof(text);
    error = MsiSummaryInfoGetPropertyA(summary.Get(), SUMMARY_TEMPLATE, &type, nullptr, nullptr,
                                       text, &length);
    if (error != ERROR_SUCCESS) return Fail("template not read", error);
    const std::string templ(text);
    // "x64;1033" prints as "x64"; without a semicolon find gives npos and the whole text is
    // printed.
    printf("%s\n", templ.substr(0, templ.find(';')).c_str());
    return 0;
}

int SaveStream(MSIHANDLE database, const std::string& name, const char* file_name) {
    MsiHandle view;
    const std::string query = "SELECT `Data` FROM `_Streams` WHERE `Name` = '" + name + "'";
    UINT error = MsiDatabaseOpenViewA(database, query.c_str(), view.Out());
    // Runs only if the view was opened, so one check below covers both calls and reports the first
    // error.
    if (error == ERROR_SUCCESS) error = MsiViewExecute(view.Get(), 0);
    if (error != ERROR_SUCCESS) return Fail("streams not read", error);
    MsiHandle record;
    error = MsiViewFetch(view.Get(), record.Out());
    // A name that matches no stream ends here as well, with ERROR_NO_MORE_ITEMS as the error.
    if (error != ERROR_SUCCESS) return Fail("no such stream", error);
    // Opened only once the stream is found, so a wrong name neither creates a file nor empties an
    // existing one.
    FILE* out = fopen(file_name, "wb");
    if (!out) return Fail("output not opened", GetLastError());
    std::vector<char> buffer(65536);
    int result = 0;
    for (;;) {
        // The length is the buffer size going in and the number of bytes read coming out, so it is
        // set anew for each chunk. A successful read of 0 bytes marks the end.
        DWORD length = static_cast<DWORD>(buffer.size());
        error = MsiRecordReadStream(record.Get(), 1, buffer.data(), &length);
        if (error != ERROR_SUCCESS) {
            result = Fail("stream not read", error);
            break;
        }
        if (length == 0) break;
        if (fwrite(buffer.data(), 1, length, out) != length) {
            result = Fail("output not written", 0);
            break;
        }
    }
    // Buffered data may be written only now, so a failed close means an incomplete file. An error
    // reported earlier is not followed by a second message.
    if (fclose(out) != 0 && result == 0) result = Fail("output not closed", 0);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: msi_query <package> sql <query> | platform | stream <name> <file>\n");
        return 1;
    }
    MsiHandle database;
    const UINT error = MsiOpenDatabaseA(argv[1], MSIDBOPEN_READONLY, database.Out());
    if (error != ERROR_SUCCESS) return Fail("package not opened", error);
    const std::string mode = argv[2];
    // argc counts the program name, so each command is accepted only with its exact number of
    // arguments; anything else falls through to the error below.
    if (mode == "sql" && argc == 4) return PrintRows(database.Get(), argv[3]);
    if (mode == "platform" && argc == 3) return PrintPlatform(database.Get());
    if (mode == "stream" && argc == 5) return SaveStream(database.Get(), argv[3], argv[4]);
    fprintf(stderr, "msi_query: unknown or incomplete command\n");
    return 1;
}
