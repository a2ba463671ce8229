/*
 * Prepares the install folder and the log, then answers the paths and texts for loading a language
 * or telling of a failure. start() has to succeed before languageResourcePath() is of use, as it
 * stores the folder that path is built on. The message texts are static and need no object.
 */
#include "CPStartup.h"

#include <cstdio>

#include "DW.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "zv_common.h"

const char* const CPStartup::S_LOG_FILE = "/dashmere.txt";
const char* const CPStartup::S_LANGUAGES_FOLDER = "Languages";
const char* const CPStartup::S_LANGUAGE_ENDING = ".xrc";
const char* const CPStartup::S_LOAD_FAILED = "LoadLibrary failed: %d\n";
const char* const CPStartup::S_REGISTRY_KEY = "Zorvan Skyloom Interface Control Panel";

namespace {
// The install folder's longest usable length: the log path must still fit.
constexpr size_t S_MAX_PATH = 2048;
}  // namespace

std::string CPStartup::logFileName() {
    const std::string global = S_LOG_FILE;
    const size_t slash = global.rfind('/');
    // "/dashmere.txt" has its last slash at 0, so substr(1) gives "dashmere.txt"; start() puts a
    // slash back.
    return slash == std::string::npos ? global : global.substr(slash + 1);
}

void CPStartup::setLogFilter() {
    DWLog::s_channelConfig.setFilter(std::make_unique<DWLog::AllChannelsFilterToken>(
        false, &DWLog::WARN, DWLog::FilterToken::S_MODE_AND_ABOVE));
    const DWLog::MetaChannel* dashmere = DWLog::MetaChannel::getByName("DASHMERE");
    // Without that meta channel the Warn filter set above stays the only one.
    if (!dashmere) return;
    DWLog::s_channelConfig.addFilterTokens(
        DWLog::FilterTokens(std::make_unique<DWLog::MetaChannelFilterToken>(
            *dashmere, false, &DWLog::INFO, DWLog::FilterToken::S_MODE_AND_ABOVE)));
}

bool CPStartup::start() {
    DWInit("zorvan");
    const std::string name = logFileName();
    char folder[4096];
    if (!_zv_getInstallPath(folder)) return false;
    // Stored before the later checks, so a false return can leave the folder filled in.
    m_installFolder = folder;
    if (m_installFolder.size() + 8 > S_MAX_PATH) return false;
    m_logPath = m_installFolder + "/" + name;
    // Append mode creates a missing log and keeps the lines of an existing one.
    FILE* probe = std::fopen(m_logPath.c_str(), "ab");
    if (!probe) return false;
    std::fclose(probe);
    DWLog::registerWriter(new DWLog::FileWriter(m_logPath));
    setLogFilter();
    return true;
}

std::string CPStartup::languageResourcePath() const {
    return m_installFolder + "/" + S_LANGUAGES_FOLDER + "/" +
           DWGetLocalizedString(DWText::S_LANGUAGE_CODE) + S_LANGUAGE_ENDING;
}

std::string CPStartup::permissionsText() {
    return DWGetLocalizedString(DWText::S_INSUFFICIENT_PERMISSIONS);
}

std::string CPStartup::warningCaption() {
    return DWGetLocalizedString(DWText::S_WARNING);
}

std::string CPStartup::loadFailedText(int error) {
    // The longest int takes 11 characters, so the text needs at most 33 bytes with its final null.
    char text[64];
    std::snprintf(text, sizeof text, S_LOAD_FAILED, error);
    return text;
}
