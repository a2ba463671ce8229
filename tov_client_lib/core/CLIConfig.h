// The agent's configuration: client.ini (with the local client.ini.debug appended) parsed into
// typed JSON members behind the holder's recursive lock.
//
// Values are read at the moment of use, by key object:
//     if (config.test(CLIConfig::DisableGetHead)) ...
//     int64_t limit = config.calc64(CLIConfig::HttpLimit);
// A configuration problem never stops the agent: a bad line costs that line only, and a file
// that cannot be read leaves the held content as it was.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "CLIConstants.h"
#include "DWEnumeration.h"
#include "DWJsonLocking.h"

class CLIConfig : public DWJsonLockingData {
public:
    // A configuration key: only its name; the kind is the class. Every key enters the process-wide
    // registry when it is constructed (static initialisation), and lives until exit.
    class Key : public DWEnumeration {
    public:
        explicit Key(const std::string& name);

        // The JSON value of this kind for a client.ini value. keyText is the key as the line
        // wrote it (suffix included, customer prefix removed), for the messages.
        virtual DWJsonData* parseValue(const std::string& keyText,
                                       const std::string& value) const = 0;

        // The key of that exact name. A name ending with "_QaOverride" names the key without the
        // suffix and is yielded only when overrides are accepted. Unknown names are logged.
        static const Key* stringToKey(const std::string& name, bool acceptOverrides);

        using Registry = std::unordered_map<std::string, const Key*>;
        static const Registry& registry();

    private:
        static Registry& _registry();
    };

    class NumberKey : public Key {
    public:
        using Key::Key;
        DWJsonData* parseValue(const std::string& keyText, const std::string& value) const override;
    };
    class StringKey : public Key {
    public:
        using Key::Key;
        DWJsonData* parseValue(const std::string& keyText, const std::string& value) const override;
    };
    class BoolKey : public Key {
    public:
        using Key::Key;
        DWJsonData* parseValue(const std::string& keyText, const std::string& value) const override;
    };
    class ArrayKey : public Key {
    public:
        using Key::Key;
        DWJsonData* parseValue(const std::string& keyText, const std::string& value) const override;
    };

    // The key objects, one per line of the table: CLIConfig::HttpLimit, CLIConfig::STUNHostList...
#define CLI_CONFIG_KEY(kind, name) static const kind##Key name;
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) static const kind##Key name;
#include "CLIConfigKeys.inc"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT

    static const std::string S_QA_OVERRIDE_ENV;     // "SKYLOOM_QA_OVERRIDE"
    static const std::string S_QA_OVERRIDE_SUFFIX;  // "_QaOverride"

    // Builds the configuration from client.ini text (isPath false) or from the file at source.
    // When the file cannot be read the configuration holds the defaults, so limits such as
    // HttpLimit never read as 0 because of a missing file.
    CLIConfig(const std::string& source, bool isPath);

    // Replaces the whole content by the defaults and the parsed lines. False only when isPath is
    // true and the file could not be read; the content is then left exactly as it was.
    bool importFile(const std::string& source, bool isPath);
    // Replaces the content by the defaults alone.
    void setDefaults();

    // Typed reads by key; each takes the lock for its own duration. Absent: false, 0, "".
    using DWJsonLockingData::calc64;
    using DWJsonLockingData::contains;  // also by key object: contains(CLIConfig::MaxCacheFiles)
    using DWJsonLockingData::getDouble;
    using DWJsonLockingData::getString;
    using DWJsonLockingData::test;
    bool test(const BoolKey& key) {
        return test(key.toString());
    }
    int64_t calc64(const NumberKey& key) {
        return calc64(key.toString());
    }
    double getDouble(const NumberKey& key) {
        return getDouble(key.toString());
    }
    std::string getString(const StringKey& key) {
        return getString(key.toString());
    }
    // Clears out, then appends each element of the stored array (strings as their text, other
    // values as compact JSON). Absent or not an array: logged, out stays empty.
    void stringVectorFromJsonArray(const ArrayKey& key, std::vector<std::string>& out);

    // Per-customer values ("<customerId>_<key>=..." lines); no fallback to the plain key.
    bool cidTest(int64_t customerId, const BoolKey& key);
    int64_t cidCalc64(int64_t customerId, const NumberKey& key);

    // Writes the whole content to the log at Warn, in blocks.
    void logData();

    // True when, leaving out spaces, LFs, CRs and tabs, every byte is printable ASCII.
    static bool isValidFileContents(const std::string& text);
    // Replaces the file by the text when it passes isValidFileContents; false (logged) otherwise
    // or when the write fails. A refused text leaves the old file untouched.
    static bool saveFile(const std::string& path, const std::string& text);
    // One string key of a client.ini text.
    static std::string getStringFromText(const std::string& text, const StringKey& key);

    // The built-in log filter as text: the default of LogFilterString.
    static std::string defaultLogFilterText();

private:
    static void _storeDefaults(DWJsonObject& target);
    // Parses the lines of text into target (which already holds the defaults).
    static void _parseInto(DWJsonObject& target, const std::string& text,
                           const std::string& sourceName, bool acceptOverrides);
};
