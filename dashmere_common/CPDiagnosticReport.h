// The diagnostic report file (diagnostic_report.txt in the install folder): lines ended by CR LF,
// sections closed by an empty line and a line of 52 "#". Used by one thread at a time; the file
// is closed while the agent appends its own lines to it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zv.h"

class CPDiagnosticReport {
public:
    static const char* const S_LINE_END;   // "\r\n"
    static const char* const S_SEPARATOR;  // 52 "#"
    static const char* const S_MISSING;    // "<n/a>"

    // Creates (truncates) the file at once; every write fails, logged, when it cannot be made.
    explicit CPDiagnosticReport(const std::string& path);
    ~CPDiagnosticReport();
    CPDiagnosticReport(const CPDiagnosticReport&) = delete;
    CPDiagnosticReport& operator=(const CPDiagnosticReport&) = delete;

    // Opens the file for appending; false when it cannot be opened.
    bool open();
    void close();
    // The text and CR LF in one write; false (logged) when not all of it was written.
    bool write(const std::string& text);
    bool writeEmptyLine() { return write(""); }
    bool writeSeparator() { return write(S_SEPARATOR); }
    // "CLIENT ATTRIBUTES" of the record, then the proxy exceptions; each block closed by an
    // empty line and the separator.
    bool writeClientAttributes(const zv_clientAttributes& attributes);
    // "PROXY EXCEPTIONS" with the user's ProxyOverride ("---" when it cannot be read).
    bool writeProxyExceptions();

    // The file's lines (a CR before the LF dropped); a line saying why when it cannot be opened
    // or read.
    bool copyEntireFile(const std::string& path);
    // Each file under its path, closed by an empty line and the separator. The agent's state
    // file is copied with its credentials masked (see maskStateJournal).
    bool copyFiles(const std::vector<std::string>& paths);
    // "<path>: size=<n> byte(s), mtime=<GMT time>": for files too large to copy.
    bool writeFileInfo(const std::string& path);
    // The state file's records, one after the other, with the values of the file records'
    // credentials ("basicAuth", "queryAuth", "authToken") and of every cookie "value" of the
    // "cookieJar" section masked: the report is mailed. False at the first record that does not
    // parse (the records before it are in text); nothing of that record or after it is copied.
    static bool maskStateJournal(const std::string& journal, std::string& text);

    const std::string& getPath() const { return m_path; }

private:
    bool copyStateFile(const std::string& path);

    std::string m_path;
    FILE* m_file = nullptr;
};
