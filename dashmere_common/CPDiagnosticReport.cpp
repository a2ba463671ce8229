#include "CPDiagnosticReport.h"

#include <sstream>

#include "DWFile.h"
#include "DWLog.h"
#include "DWRegistry.h"

const char* const CPDiagnosticReport::S_LINE_END = "\r\n";
const char* const CPDiagnosticReport::S_SEPARATOR =
    "####################################################";
const char* const CPDiagnosticReport::S_MISSING = "<n/a>";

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
    m_file = nullptr;
}

bool CPDiagnosticReport::write(const std::string& text) {
    const std::string line = text + S_LINE_END;
    if (!m_file || std::fwrite(line.data(), 1, line.size(), m_file) != line.size() ||
        std::fflush(m_file) != 0) {
        DW_LOG_WARN(DWLogCh::CP_DIAGNOSTIC_REPORT,
                    "Error writing string: " + line + " to the diagnostic report");
        return false;
    }
    return true;
}

bool CPDiagnosticReport::writeClientAttributes(const zv_clientAttributes& a) {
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
    if (a.acceptedEula)
        block << S_LINE_END << "            Upload Speed: " << a.shareRate << " bytes/sec"
              << S_LINE_END << "    Uploads Paused Until: " << a.uploadsPausedUntil;
    bool ok = write(block.str());
    writeEmptyLine();
    writeSeparator();
    return writeProxyExceptions() && ok;
}

bool CPDiagnosticReport::writeProxyExceptions() {
    std::string value;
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
