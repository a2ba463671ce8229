// DWRegistry: string values under key paths of a hive, and the localhost proxy exception.
//
// Each hive is one file in the data folder. Key paths ("Software\Vendor\Key") and value names
// are compared without regard to ASCII case. Writers take an flock on the hive's lock file, read
// the file, change it and rename a synced temporary file over it, so that several programs
// (the agent, the control panel, the uninstaller) may write at once without losing a change.
#pragma once

#include <string>

#include "DWEnumeration.h"

class DWRegistryHive {
public:
    // The file name of the hive inside the data folder; an absolute path is used as it is.
    explicit DWRegistryHive(const std::string& fileName) : m_fileName(fileName) {}
    std::string getPath() const;
    const std::string& getFileName() const { return m_fileName; }

private:
    std::string m_fileName;
};

typedef const DWRegistryHive* HKEY;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

class DWRegistry {
public:
    class OperationResult : public DWEnumerationWithId<int> {
    public:
        OperationResult(int id, const std::string& name) : DWEnumerationWithId<int>(id, name) {}
    };
    static const OperationResult SUCCESS;          // "Success"
    static const OperationResult VALUE_NOT_FOUND;  // "ValueNotFound"
    static const OperationResult OTHER_ERROR;      // "OtherError"

    static const char* const S_INTERNET_SETTINGS_KEY;
    static const char* const S_PROXY_OVERRIDE;
    static const char* const S_LOCAL_ENTRY;

    // True when the hive is set, the path is not empty and every text is valid UTF-8.
    static bool validateAndConvertParameters(HKEY hive, const std::string& path);
    static bool validateAndConvertParameters(HKEY hive, const std::string& path,
                                             const std::string& name);
    static bool validateAndConvertParameters(HKEY hive, const std::string& path,
                                             const std::string& name, const std::string& value);

    // Creates the key (and its parents) when missing; true when the value holds the text after.
    static bool setRegistryKey(HKEY hive, const std::string& path, const std::string& name,
                               const std::string& value);
    // A missing key is OtherError, a missing value of an existing key ValueNotFound. The value is
    // changed only on Success. Quiet keeps all but the validation lines out of the log.
    static const OperationResult& getRegistryKey(HKEY hive, const std::string& path,
                                                 const std::string& name, std::string& value,
                                                 bool quiet);
    // True when the named value was deleted; a missing key stays missing.
    static bool deleteRegistryKey(HKEY hive, const std::string& path, const std::string& name);
    // Deletes the key with all its sub-keys and values.
    static bool deleteRegistryTree(HKEY hive, const std::string& path);
    // Makes sure the user's ProxyOverride holds "<local>".
    static bool setLocalhostProxyException();
};
