// The control panel's start-up, before any window: the install folder, its own log file
// "dashmere.txt" there (every run appends), the log filter (control-panel channels from Info up,
// every other channel from Warn up) and the language resource to load. The view shows the
// messages this decides and nothing else.
#pragma once

#include <string>

class CPStartup {
public:
    static const char* const S_LOG_FILE;          // "/dashmere.txt"
    static const char* const S_LANGUAGES_FOLDER;  // "Languages"
    static const char* const S_LANGUAGE_ENDING;   // ".xrc"
    static const char* const S_LOAD_FAILED;       // "LoadLibrary failed: %d\n"
    static const char* const S_REGISTRY_KEY;      // the application's settings key

    // What a language resource turned out to be.
    enum class Language { LOADED, MISSING, FAILED };

    // Starts the foundation library, finds the install folder, checks that the log file can be
    // appended to, registers its writer and sets the filter. False when the folder cannot be had
    // or the log cannot be opened: then only the permissions message is shown.
    bool start();

    // The log file's name: the part of S_LOG_FILE after its last "/".
    static std::string logFileName();
    // Sets the filter: every channel from Warn up, then the DASHMERE meta channel from Info up.
    static void setLogFilter();

    const std::string& installFolder() const { return m_installFolder; }
    const std::string& logPath() const { return m_logPath; }
    // The absolute path of the language resource: install folder + "/Languages/<code>.xrc",
    // the code being entry 159 of the user's language. Never looked up through a search path.
    std::string languageResourcePath() const;
    // The permissions message of a failed start: its text and caption.
    static std::string permissionsText();
    static std::string warningCaption();
    // The message of a language resource that exists but cannot be used (error: an errno value).
    static std::string loadFailedText(int error);

private:
    std::string m_installFolder;
    std::string m_logPath;
};
