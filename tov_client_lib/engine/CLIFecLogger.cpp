#include "CLIFecLogger.h"

#include <new>

#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_FEC_CONTROLLER;

// Ranks outside 0-3 are taken as the nearest level.
const DWLog::Severity& severityOf(const LDPCLogger::Level& level) {
    const int rank = level.getRank();
    if (rank <= 0) return DWLog::TRACE;
    if (rank == 1) return DWLog::INFO;
    if (rank == 2) return DWLog::WARN;
    return DWLog::ERROR;
}

}  // namespace

void CLIFecLogger::log(const Level& level, const char* file, const char* function, int line,
                       const std::string& text) {
    const DWLog::Severity& severity = severityOf(level);
    if (!DWLog::isEnabled(S_CH, severity)) return;
    std::string name = file ? file : "";
    const size_t slash = name.rfind('\\');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    DWLog::log(
        S_CH, severity,
        name + ":" + (function ? function : "") + "(" + std::to_string(line) + "): " + text + "\n");
}

bool CLIFecLogger::isEnabled(const Level& level) const {
    return DWLog::isEnabled(S_CH, severityOf(level));
}

CLIFecLogger* CLIFecLogger::install() {
    auto* logger = new (std::nothrow) CLIFecLogger;
    if (!logger) return nullptr;
    restoreBuiltIn();
    LDPCLogger::setLogger(logger);
    return logger;
}

void CLIFecLogger::restoreBuiltIn() {
    delete dynamic_cast<CLIFecLogger*>(LDPCLogger::getLogger());
    LDPCLogger::setLogger(nullptr);
}
