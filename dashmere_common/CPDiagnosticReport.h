// The diagnostic report file (diagnostic_report.txt in the install folder): lines ended by CR LF,
// sections closed by an empty line and a line of 52 "#". Used by one thread at a time; the file
// is closed while the agent appends its own lines to it.
#pragma once

#include <cstdio>
#include <string>

#include "zv.h"

class CPDiagnosticReport {
public:
    static const char* const S_LINE_END;   // "\r\n"
    static const char* const S_SEPARATOR;  // 52 "#"
    static const char* const S_MISSING;    // "<n/a>"

    explicit CPDiagnosticReport(const std::string& path) : m_path(path) {}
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

    const std::string& getPath() const { return m_path; }

private:
    std::string m_path;
    FILE* m_file = nullptr;
};
