/*
 * Keeps a small registry in text files, one per hive, on a system that has none. A call that
 * touches a hive loads the whole file into a Store, works on that copy and, for a change, writes
 * the complete file back. Changes do this while holding the hive's lock, so they follow one
 * another; reads take no lock. Keys and values are found by lower-cased ids, while the spelling
 * they were given is kept beside them for the file. A failed load or save is logged with an errno
 * text and reported through the return value.
 */
#include "DWRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "DW.h"
#include "DWFile.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

const DWRegistryHive S_CURRENT_USER("HKEY_CURRENT_USER.registry");
const DWRegistryHive S_LOCAL_MACHINE("HKEY_LOCAL_MACHINE.registry");

// Hive file, one record a line, fields escaped (tab, CR, LF, backslash) and split at tabs:
//   K <tab> key path
//   V <tab> key path <tab> value name <tab> value
const std::string S_FIELD_ESCAPES = "\t\r\n";

// The map key beside it is lower-cased, so name is the one place where the caller's spelling
// survives for the next save.
struct Value {
    std::string name;
    std::string text;
};
struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by lower-cased name
};
// Keys by lower-cased key path, and the lines that did not parse (a damaged line, or a record
// of a newer version), written back as they were so that a write loses none of them.
struct Store : std::map<std::string, Key> {
    // Raw lines, still escaped; they must be written without another round of escaping.
    std::vector<std::string> unparsed;
};

// Makes the lookup form of a path: "Software\App\" and "software\app" both give "software\app". A
// path of backslashes alone gives an empty id, which stands for no key.
std::string _DWKeyId(const std::string& path) {
    std::string id = DWToLower(path);
    while (!id.empty() && id.back() == '\\') id.pop_back();
    return id;
}

std::string _DWErrorText(int code) {
    std::string text;
    DWLog::formatLibCError(code, &text);
    return text;
}

// Accepts a text only if converting it to UTF-16 and back gives the same bytes, so a sequence the
// converter would replace or drop is refused. An embedded NUL is refused before any conversion.
bool _DWIsUtf8(const std::string& text) {
    std::u16string wide;
    std::string back;
    return text.find('\0') == std::string::npos && DWUtf8ToWideString(wide, text) &&
           DWWideStringToUtf8(back, wide) && back == text;
}

// Cuts at unescaped tabs first and unescapes each piece afterwards, so a tab inside a value does
// not split it. The result has at least one field, which lets _DWLoad read fields[0] unchecked. A
// trailing tab yields an empty last field, which is how an empty value is read back.
std::vector<std::string> _DWSplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        int64_t tab = DWFindUnescaped(line, '\t', start);
        if (tab < 0) {
            fields.push_back(DWUnescape(line.substr(start)));
            return fields;
        }
        fields.push_back(DWUnescape(line.substr(start, static_cast<size_t>(tab) - start)));
        start = static_cast<size_t>(tab) + 1;
    }
}

// Walks the path one backslash at a time: "A\B\C" adds "A", then "A\B", then "A\B\C".
void _DWAddKey(Store& store, const std::string& path) {
    // Like the system registry, making a key makes its parents.
    size_t cut = 0;
    for (;;) {
        cut = path.find('\\', cut);
        std::string prefix = cut == std::string::npos ? path : path.substr(0, cut);
        std::string id = _DWKeyId(prefix);
        // An existing key keeps its first spelling and its values. The id test also skips the
        // empty prefix in front of a leading backslash.
        if (!id.empty() && store.find(id) == store.end()) store[id].path = prefix;
        if (cut == std::string::npos) return;
        ++cut;
    }
}

// False (with errno) when the hive file exists but cannot be read; a missing file is empty.
bool _DWLoad(const std::string& file, Store& store) {
    store.clear();
    store.unparsed.clear();
    struct stat st;
    // With no file yet the store stays empty and the load succeeds, so the first write can create
    // the hive. On other stat errors errno is left for the caller's log line.
    if (::stat(file.c_str(), &st) != 0) return errno == ENOENT;
    std::string content;
    if (!DWFileLoad(content, file)) {
        // The loader answers only true or false, so a fixed code is set for callers that log
        // errno.
        errno = EIO;
        return false;
    }
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without a line feed is still read.
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields = _DWSplitFields(line);
        // Field counts must match exactly; a record with an extra field goes to unparsed instead
        // of being cut down and losing data at the next save.
        if (fields[0] == "K" && fields.size() == 2 && !_DWKeyId(fields[1]).empty()) {
            _DWAddKey(store, fields[1]);
        } else if (fields[0] == "V" && fields.size() == 4 && !_DWKeyId(fields[1]).empty()) {
            _DWAddKey(store, fields[1]);
            // A value record creates its key if no K line came before it. Of two records whose
            // names differ only in case, the later one wins.
            store[_DWKeyId(fields[1])].values[DWToLower(fields[2])] = Value{fields[2], fields[3]};
        } else {
            DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                        "Skipping malformed line in " + file + ": '" + line + "'");
            store.unparsed.push_back(line);
        }
    }
    return true;
}

// Writes the whole store, so it must be given everything _DWLoad returned, unparsed lines
// included. The map's order puts a parent before its subkeys and keeps the output the same for the
// same content.
bool _DWSave(const std::string& file, const Store& store) {
    std::string content = "# registry hive\n";
    for (const std::string& line : store.unparsed) content += line + "\n";
    for (const auto& [id, key] : store) {
        content += "K\t" + DWEscape(key.path, S_FIELD_ESCAPES) + "\n";
        for (const auto& [lower, value] : key.values) {
            content += "V\t" + DWEscape(key.path, S_FIELD_ESCAPES) + "\t" +
                       DWEscape(value.name, S_FIELD_ESCAPES) + "\t" +
                       DWEscape(value.text, S_FIELD_ESCAPES) + "\n";
        }
    }
    return DWFileSaveString(file, content);
}

// Holds the hive's write lock (flock on "<hive file>.lock") for one read-change-write.
class _DWHiveLock {
public:
    // Locks a companion file because the hive file itself is replaced by a rename: a lock on it
    // would stay with the old file while the next writer locked the new one. The call blocks until
    // the lock is free. Callers must check held(), since an empty path or a failed open or flock
    // leaves nothing locked.
    explicit _DWHiveLock(const std::string& file) {
        if (file.empty()) return;
        m_fd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            // A signal may interrupt the wait, which is then resumed; other errors give up.
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~_DWHiveLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// An empty result means there is no file to work on: a null hive, or no data folder.
std::string _DWHiveFile(HKEY hive) {
    return hive ? hive->getPath() : std::string();
}

}  // namespace

// A hive handle is just the address of its hive object, so a null pointer is the invalid handle.
const HKEY HKEY_CURRENT_USER = &S_CURRENT_USER;
const HKEY HKEY_LOCAL_MACHINE = &S_LOCAL_MACHINE;

// An absolute file name is used as it stands; a relative one is placed in the data folder, which
// is asked for at each call.
std::string DWRegistryHive::getPath() const {
    if (!m_fileName.empty() && m_fileName[0] == '/') return m_fileName;
    std::string folder = DWGetDataFolder();
    return folder.empty() ? std::string() : folder + "/" + m_fileName;
}

// These three objects are compared by address (&found == &SUCCESS), so results must be passed on
// by reference; a copy would match none of them.
const DWRegistry::OperationResult DWRegistry::SUCCESS(0, "Success");
const DWRegistry::OperationResult DWRegistry::VALUE_NOT_FOUND(1, "ValueNotFound");
const DWRegistry::OperationResult DWRegistry::OTHER_ERROR(2, "OtherError");

const char* const DWRegistry::S_INTERNET_SETTINGS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char* const DWRegistry::S_PROXY_OVERRIDE = "ProxyOverride";
const char* const DWRegistry::S_LOCAL_ENTRY = "<local>";

// Only checks and logs; nothing is converted or changed. The longer overloads call the shorter
// ones first, so the first bad parameter is the one logged. An empty name or value passes, an
// empty path does not.
bool DWRegistry::validateAndConvertParameters(HKEY hive, const std::string& path) {
    if (!hive || path.empty()) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "Invalid parameters: hive='" + DWPointerToString(hive) +
                                              ", path='" + path + "'");
        return false;
    }
    if (!_DWIsUtf8(path)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "path conversion error, path was '" + path + "' [" +
                                              _DWErrorText(EILSEQ) + "]");
        return false;
    }
    return true;
}

bool DWRegistry::validateAndConvertParameters(HKEY hive, const std::string& path,
                                              const std::string& name) {
    if (!validateAndConvertParameters(hive, path)) return false;
    if (!_DWIsUtf8(name)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "name conversion error, name was '" + name + "' [" +
                                              _DWErrorText(EILSEQ) + "]");
        return false;
    }
    return true;
}

bool DWRegistry::validateAndConvertParameters(HKEY hive, const std::string& path,
                                              const std::string& name, const std::string& value) {
    if (!validateAndConvertParameters(hive, path, name)) return false;
    if (!_DWIsUtf8(value)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "value conversion error, value was '" + value + "' [" +
                                              _DWErrorText(EILSEQ) + "]");
        return false;
    }
    return true;
}

bool DWRegistry::setRegistryKey(HKEY hive, const std::string& path, const std::string& name,
                                const std::string& value) {
    DW_LOG_INFO(DWLogCh::DW_REGISTRY, "setting '" + path + "\\" + name + "'='" + value + "'");
    std::string current;
    // A quiet look without the lock: if the value already matches, the call ends without locking
    // or rewriting the file. A missing key or value is normal here and falls through to the write.
    const OperationResult& found = getRegistryKey(hive, path, name, current, true);
    if (&found == &SUCCESS) {
        if (current == value) {
            DW_LOG_INFO(DWLogCh::DW_REGISTRY, path + "\\" + name + " already set to: '" + current +
                                                  "', no update required.");
            return true;
        }
        DW_LOG_INFO(DWLogCh::DW_REGISTRY, path + "\\" + name + " currently set to: '" + current +
                                              "', will try to update.");
    }
    if (!validateAndConvertParameters(hive, path, name, value)) return false;
    std::string file = _DWHiveFile(hive);
    // The hive is loaded again under the lock, because another process may have changed it since
    // the first look. The lock lives until the function returns, so it covers the save too.
    _DWHiveLock lock(file);
    Store store;
    if (!lock.held() || !_DWLoad(file, store)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                    "key creation error for path '" + path + "' [" + _DWErrorText(errno) + "]");
        return false;
    }
    _DWAddKey(store, path);
    // Replaces the stored spelling of the name along with the text.
    store[_DWKeyId(path)].values[DWToLower(name)] = Value{name, value};
    if (!_DWSave(file, store)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "setting '" + path + "\\" + name + "'=" + value + " [" +
                                              _DWErrorText(EIO) + "]");
        return false;
    }
    return true;
}

// Sets value only on SUCCESS. A missing key, an unreadable hive and bad parameters are all
// OTHER_ERROR; VALUE_NOT_FOUND means the key exists without that value, a difference
// setLocalhostProxyException relies on. The quiet flag silences this function's own lines, not
// those of the parameter check.
const DWRegistry::OperationResult& DWRegistry::getRegistryKey(HKEY hive, const std::string& path,
                                                              const std::string& name,
                                                              std::string& value, bool quiet) {
    if (!quiet) DW_LOG_INFO(DWLogCh::DW_REGISTRY, "getting '" + path + "\\" + name + "'");
    if (!validateAndConvertParameters(hive, path, name)) return OTHER_ERROR;
    // Writers rename a complete file into place, so a reader needs no lock.
    std::string file = _DWHiveFile(hive);
    Store store;
    bool loaded = !file.empty() && _DWLoad(file, store);
    // Picks the code for the log: a hive that loaded can only lack the key, hence ENOENT, while a
    // failed load left its reason in errno.
    int error = loaded ? ENOENT : (file.empty() ? ENOENT : errno);
    auto key = loaded ? store.find(_DWKeyId(path)) : store.end();
    if (key == store.end()) {
        if (!quiet) {
            DW_LOG_WARN(DWLogCh::DW_REGISTRY, "key open opening error for path '" + path + "' [" +
                                                  _DWErrorText(error) + "]");
        }
        return OTHER_ERROR;
    }
    auto found = key->second.values.find(DWToLower(name));
    if (found == key->second.values.end()) {
        if (!quiet) {
            DW_LOG_INFO(DWLogCh::DW_REGISTRY,
                        "value '" + name + "' not found at path '" + path + "'");
        }
        return VALUE_NOT_FOUND;
    }
    value = found->second.text;
    return SUCCESS;
}

// Removes one value, not the key: the key stays even when its last value is gone.
bool DWRegistry::deleteRegistryKey(HKEY hive, const std::string& path, const std::string& name) {
    DW_LOG_INFO(DWLogCh::DW_REGISTRY, "deleting key '" + path + "\\" + name + "'");
    if (!validateAndConvertParameters(hive, path, name)) return false;
    std::string file = _DWHiveFile(hive);
    _DWHiveLock lock(file);
    Store store;
    bool loaded = lock.held() && _DWLoad(file, store);
    int error = loaded ? ENOENT : errno;
    // A missing key is an error and stays missing.
    auto key = loaded ? store.find(_DWKeyId(path)) : store.end();
    if (key == store.end()) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                    "key open opening error for path '" + path + "' [" + _DWErrorText(error) + "]");
        return false;
    }
    // erase returns how many entries went, 0 or 1 here; with 0 the file is left unwritten.
    if (key->second.values.erase(DWToLower(name)) == 0) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "key deletion error for '" + path + "\\" + name + "' [" +
                                              _DWErrorText(ENOENT) + "]");
        return false;
    }
    if (!_DWSave(file, store)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "key deletion error for '" + path + "\\" + name + "' [" +
                                              _DWErrorText(EIO) + "]");
        return false;
    }
    return true;
}

// Removes a key with its values and all its subkeys in one save, so a reader sees either the whole
// tree or none of it.
bool DWRegistry::deleteRegistryTree(HKEY hive, const std::string& path) {
    if (!validateAndConvertParameters(hive, path)) return false;
    std::string file = _DWHiveFile(hive);
    _DWHiveLock lock(file);
    Store store;
    bool loaded = lock.held() && _DWLoad(file, store);
    int error = loaded ? ENOENT : errno;
    std::string id = _DWKeyId(path);
    if (!loaded || id.empty() || store.find(id) == store.end()) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                    "key deletion error for path '" + path + "' [" + _DWErrorText(error) + "]");
        return false;
    }
    // Scans the whole map because a tree need not be contiguous: "app 2" sorts between "app" and
    // "app\x". The added backslash keeps "application" when "app" is deleted.
    for (auto it = store.begin(); it != store.end();) {
        if (it->first == id || DWStartsWith(it->first, id + "\\"))
            it = store.erase(it);
        else
            ++it;
    }
    if (!_DWSave(file, store)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                    "key deletion error for path '" + path + "' [" + _DWErrorText(EIO) + "]");
        return false;
    }
    return true;
}

// Adds the local entry to the user's proxy exceptions and keeps those already there. True when the
// entry was present or has been written.
bool DWRegistry::setLocalhostProxyException() {
    std::string current;
    const OperationResult& found = getRegistryKey(HKEY_CURRENT_USER, S_INTERNET_SETTINGS_KEY,
                                                  S_PROXY_OVERRIDE, current, false);
    std::string newValue;
    if (&found == &SUCCESS) {
        DWTrim(current);
        size_t at = current.find(S_LOCAL_ENTRY);
        if (at != std::string::npos) {
            size_t after = at + std::string(S_LOCAL_ENTRY).size();
            // The entry counts only when it ends there, at the end of the text, a semicolon or a
            // blank; "<local>x" does not count.
            if (after == current.size() || current[after] == ';' || current[after] == ' ') {
                DW_LOG_TRACE(DWLogCh::DW_REGISTRY,
                             "Skyloom localhost proxy exception already present in the registry.");
                return true;
            }
        }
        newValue = current;
        // Semicolons separate the entries: "*.test" becomes "*.test;<local>", "*.test;" gets no
        // second semicolon, and an empty value becomes just "<local>".
        if (!newValue.empty() && newValue.back() != ';') newValue += ';';
        newValue += S_LOCAL_ENTRY;
    } else if (&found == &VALUE_NOT_FOUND) {
        // The key exists but holds no list yet, so the entry becomes the whole value. A missing
        // key takes the branch below and is not created.
        newValue = S_LOCAL_ENTRY;
    } else {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY,
                    std::string("Failed to read registry key HKEY_CURRENT_USER\\") +
                        S_INTERNET_SETTINGS_KEY);
        return false;
    }
    DW_LOG_TRACE(DWLogCh::DW_REGISTRY, "Setting new value '" + newValue + "' for the key '" +
                                           S_PROXY_OVERRIDE + "' under 'HKEY_CURRENT_USER\\" +
                                           S_INTERNET_SETTINGS_KEY + "'");
    if (!setRegistryKey(HKEY_CURRENT_USER, S_INTERNET_SETTINGS_KEY, S_PROXY_OVERRIDE, newValue)) {
        DW_LOG_WARN(DWLogCh::DW_REGISTRY, "Failed to set skyloom localhost proxy exception.");
        return false;
    }
    DW_LOG_INFO(DWLogCh::DW_REGISTRY, "Skyloom localhost proxy exception successfully added.");
    return true;
}
