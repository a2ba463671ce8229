/*
 * Builds a text report through one C stream, which the constructor opens fresh and open() reopens
 * for appending after a close(). Report text passes through write(), which adds the line end and
 * flushes, so the section writers only assemble text and combine its results. copyFiles() heads
 * each file with its path and hands it to copyEntireFile() or, for the state file, to
 * copyStateFile(), where maskStateJournal() masks the parsed records before a line of them is
 * written. Copy failures are logged and also noted in the report.
 */
#include "CPDiagnosticReport.h"

#include <fstream>
#include <sstream>

#include "CPUtils.h"
#include "DWFile.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWRegistry.h"
#include "DWTime.h"

const char* const CPDiagnosticReport::S_LINE_END = "\r\n";
const char* const CPDiagnosticReport::S_SEPARATOR =
    "####################################################";
const char* const CPDiagnosticReport::S_MISSING = "<n/a>";

CPDiagnosticReport::CPDiagnosticReport(const std::string& path) : m_path(path) {
    m_file = DWFileOpen(m_path, "wb");
}

CPDiagnosticReport::~CPDiagnosticReport() {
    close();
}

bool CPDiagnosticReport::open() {
    close();
    m_file = DWFileOpen(m_path, "a");
    return m_file != nullptr;
}

void CPDiagnosticReport::close() {
    if (m_file) std::fclose(m_file);
    // The null pointer makes a second close harmless, such as the destructor's after an explicit
    // one, and makes write() fail until open() succeeds.
    m_file = nullptr;
}

bool CPDiagnosticReport::write(const std::string& text) {
    const std::string line = text + S_LINE_END;
    // The null test comes first, so a closed file fails without touching the stream. Flushing each
    // line makes an output error show at the line that caused it.
    if (!m_file || std::fwrite(line.data(), 1, line.size(), m_file) != line.size() ||
        std::fflush(m_file) != 0) {
        DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT,
                    "Error writing string: " + line + " to the diagnostic report");
        return false;
    }
    return true;
}

bool CPDiagnosticReport::writeClientAttributes(const zv_clientAttributes& a) {
    // Building a std::string from a null pointer is undefined, so null fields become the
    // placeholder.
    const auto text = [](const char* value) { return value ? std::string(value) : S_MISSING; };
    const auto yesNo = [](int32_t flag) { return flag ? "Yes" : "No"; };
    std::ostringstream block;
    block << "CLIENT ATTRIBUTES" << S_LINE_END                           //
          << "                    GUID: " << text(a.guid) << S_LINE_END  //
          << "      Executable Version: " << text(a.executableVersion) << S_LINE_END
          << "      Running Executable: " << text(a.runningExecutable) << S_LINE_END
          << "   Configuration Version: " << text(a.configurationVersion) << S_LINE_END
          << "               Is Online: " << yesNo(a.isOnline) << S_LINE_END  //
          << "Is Client Upload Enabled: " << yesNo(a.acceptedEula) << S_LINE_END
          << "          Download Speed: " << a.downloadRate << " bytes/sec";
    // write() ends the last row, so the rows above stop without a line end and these optional ones
    // begin with it.
    if (a.acceptedEula)
        block << S_LINE_END << "            Upload Speed: " << a.shareRate << " bytes/sec"
              << S_LINE_END << "    Uploads Paused Until: " << a.uploadsPausedUntil;
    bool ok = write(block.str());
    writeEmptyLine();
    writeSeparator();
    // The proxy section comes first in the expression so that it is written even when the block
    // above failed.
    return writeProxyExceptions() && ok;
}

bool CPDiagnosticReport::writeProxyExceptions() {
    std::string value;
    // Success is told by the identity of the returned object, hence the comparison of addresses.
    if (&DWRegistry::getRegistryKey(HKEY_CURRENT_USER, DWRegistry::S_INTERNET_SETTINGS_KEY,
                                    DWRegistry::S_PROXY_OVERRIDE, value,
                                    true) != &DWRegistry::SUCCESS)
        value = "---";
    const bool ok = write(std::string("PROXY EXCEPTIONS") + S_LINE_END +
                          " ProxyOverride: " + value + S_LINE_END);
    writeEmptyLine();
    writeSeparator();
    return ok;
}

bool CPDiagnosticReport::copyEntireFile(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        std::string error;
        DWLog::getSystemErrorMessage(&error);
        DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT,
                    "Could not open file: " + path + " [" + error + "]");
        write("Could not open file: " + path);
        return false;
    }
    std::string line;
    for (;;) {
        // Looks at the state left by the previous turn, so a read error is reported only after the
        // line it cut short was written.
        if (in.fail() || in.bad()) {
            DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT, "Error while reading file: " + path);
            write("Error while reading file: " + path);
            return false;
        }
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!write(line)) return false;
        // Must come before the failure test of the next turn, because getline also sets the fail
        // bit when it finds nothing before the end. A file "a\n" therefore gives "a" and an empty
        // line, and an empty file gives one empty line, both with success.
        if (in.eof()) return true;
    }
}

namespace {

bool isStateFile(const std::string& path) {
    const std::string name = CPUtils::S_STATE_FILE;
    // Without the size test, the subtraction below would wrap around for a path shorter than the
    // name.
    return path.size() >= name.size() &&
           path.compare(path.size() - name.size(), name.size(), name) == 0;
}

}  // namespace

bool CPDiagnosticReport::copyFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return false;
    bool result = true;
    for (const std::string& path : paths) {
        // If the path cannot be written, the content is not attempted. A failure only clears the
        // result; the remaining files are still copied.
        const bool copied =
            write(path) && (isStateFile(path) ? copyStateFile(path) : copyEntireFile(path));
        if (!copied) {
            DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT, "Error copying file: " + path);
            write("Error copying file: " + path);
            result = false;
        }
        writeEmptyLine();
        writeSeparator();
    }
    return result;
}

bool CPDiagnosticReport::maskStateJournal(const std::string& journal, std::string& text) {
    text.clear();
    // Offsets are 32 bits wide and S_NPOS marks the end, so a journal that could reach that value
    // is refused.
    if (journal.size() >= DWJsonData::S_NPOS) return false;
    static const char* const fileCredentials[] = {"basicAuth", "queryAuth", "authToken"};
    const auto isFileCredential = [](const std::string& name) {
        for (const char* credential : fileCredentials)
            if (name == credential) return true;
        return false;
    };
    const auto isCookieValue = [](const std::string& name) { return name == "value"; };
    uint32_t offset = 0;
    for (;;) {
        offset = DWJsonData::skipWhiteSpace(journal, offset);
        // Nothing but white space is left, so all records were parsed; an empty journal also ends
        // here, with empty text.
        if (offset == DWJsonData::S_NPOS) return true;
        std::string error;
        DWJsonData* record = DWJsonData::parseValue(journal, offset, error);
        // An error counts even when a value came back, so that value is freed before leaving.
        if (!error.empty() || record == nullptr) {
            delete record;
            return false;
        }
        // Updates and deletions alike: a section is found under either member of a record.
        if (const DWJsonObject* object = DWJsonCast<DWJsonObject>(record)) {
            for (const auto& part : *object) {
                const DWJsonObject* sections = DWJsonCast<DWJsonObject>(part.second);
                if (sections == nullptr) continue;
                for (const auto& section : *sections) {
                    if (section.first == "cookieJar")
                        DWJsonMaskCredentials(section.second, isCookieValue);
                    else
                        DWJsonMaskCredentials(section.second, isFileCredential);
                }
            }
        }
        // Masking changes the parsed record in place, so the text is taken from it only now;
        // earlier it would still hold the clear values.
        if (!text.empty()) text += "\n";
        text += record->serialize(0);
        delete record;
    }
}

bool CPDiagnosticReport::copyStateFile(const std::string& path) {
    std::string journal;
    if (!DWFileLoad(journal, path)) {
        std::string error;
        DWLog::getSystemErrorMessage(&error);
        DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT,
                    "Could not open file: " + path + " [" + error + "]");
        write("Could not open file: " + path);
        return false;
    }
    std::string text;
    // The result is judged only after the loop below, so that the records before a bad one still
    // reach the report.
    const bool parsed = maskStateJournal(journal, text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!write(line)) return false;
    if (!parsed) {
        // The rest is not copied: unparsed text could hold credentials in the clear.
        DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT, "Error while reading file: " + path);
        write("Error while reading file: " + path);
        return false;
    }
    return true;
}

bool CPDiagnosticReport::writeFileInfo(const std::string& path) {
    const uint64_t size = DWFileSize(path);
    const int64_t mtime = DWFileMTime(path);
    std::string time;
    // A time that cannot be formatted is shown as its plain number of seconds.
    if (!DWTime::getFormattedDateFromEpochTimeSec(time, mtime)) time = std::to_string(mtime);
    return write(path + ": size=" + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                 ", mtime=" + time);
}
