/*
 * Finds the user's folders from the environment and user-dirs.dirs, and writes launcher files that
 * a desktop can start. A folder lookup tries the configured entry first and falls back to a path
 * built from HOME; nothing is cached, so a later call sees a changed setting. DWCreateShortcut
 * checks the command, builds the entry text with the two escape functions, saves it and then makes
 * it executable.
 */
#include "DWDesktopEntry.h"

#include <sys/stat.h>

#include <cstdlib>

#include "DWFile.h"
#include "DWLog.h"

namespace {

std::string home() {
    const char* value = std::getenv("HOME");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

// One value of user-dirs.dirs: XDG_<KIND>_DIR="$HOME/..." or an absolute path in quotes.
std::string configuredDirectory(const std::string& kind) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string folder =
        config && config[0] == '/' ? std::string(config) : home() + "/.config";
    std::string text;
    if (!DWFileExists(folder + "/user-dirs.dirs") || !DWFileLoad(text, folder + "/user-dirs.dirs"))
        return std::string();
    const std::string key = "XDG_" + kind + "_DIR=\"";
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The key ends with the opening quote, so the line needs at least one more character;
        // otherwise that same quote would pass for the closing one.
        if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 ||
            line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.compare(0, 5, "$HOME") == 0)
            value = home() + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        // The scan goes on, so the last usable entry of a kind wins, as with repeated assignments
        // in a shell.
        found = value;
    }
    return found;
}

bool hasControl(const std::string& value) {
    // Read as unsigned, UTF-8 bytes from 0x80 up stay large; as negative chars they would count as
    // control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string DWGetUserDirectory(const std::string& kind) {
    // Checked first, so without HOME even an absolute configured path is not looked up.
    if (home().empty()) return std::string();
    std::string folder = configuredDirectory(kind);
    if (folder.empty()) folder = kind == "DESKTOP" ? home() + "/Desktop" : home();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string DWGetMyDesktopPath() {
    const std::string desktop = DWGetUserDirectory("DESKTOP");
    if (desktop.empty()) DW_LOG_WARN(DWLogCh::DW_FILE, "Unable to find the current user's desktop");
    return desktop;
}

std::string DWDesktopEntryEscapeString(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string DWDesktopEntryExec(const std::string& target,
                               const std::vector<std::string>& arguments) {
    std::string out;
    std::vector<std::string> words{target};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        // The word a$b becomes "a\$b" in this pass and "a\\$b" in the file. A reader undoes the
        // string escape first and the quoting second.
        std::string quoted = "\"";
        for (char c : word) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
            if (c == '%') quoted += '%';
        }
        quoted += '"';
        // The string rule applies to the quoted text as well: its backslashes double again.
        for (char c : quoted) {
            if (c == '\\') out += '\\';
            out += c;
        }
    }
    return out;
}

bool DWCreateShortcut(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& name, const std::string& linkPath) {
    const size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Invalid shortcut command: " + target);
        return false;
    }
    // DWDesktopEntryExec copies control characters through, so a line feed in an argument would
    // start a new line of the entry. In the name, line feeds are escaped instead.
    bool control = hasControl(target);
    for (const std::string& argument : arguments) control = control || hasControl(argument);
    if (control) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Invalid shortcut command: " + target);
        return false;
    }
    // A target directly under the root, such as "/run", gets "/" and not an empty Path.
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=" + DWDesktopEntryEscapeString(name) +
        "\nExec=" + DWDesktopEntryExec(target, arguments) +
        "\nPath=" + DWDesktopEntryEscapeString(folder) + "\nTerminal=false\n";
    // The save comes before the chmod because it renames a fresh file over linkPath, and a mode
    // set earlier would have nothing to act on when no file was there yet.
    if (!DWFileSaveString(linkPath, text)) return false;
    // Desktops start only launchers marked executable.
    ::chmod(linkPath.c_str(), 0755);
    return true;
}
