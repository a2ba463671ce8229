/*
 * Turns client.ini text into typed JSON members and answers reads from them under the object's
 * lock. The key table is included twice here: first it yields the key objects, which register
 * themselves by name, then the default values. An import lays down the defaults and goes through
 * the lines in order: the registry finds the key, the key's class parses the value, and the result
 * replaces the member of that name, so the last line for a key wins. The finished object is then
 * copied over the held content in one locked step. Lines with a customer id go into a nested
 * object, which cidTest and cidCalc64 read.
 */
#include "CLIConfig.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "CLIEscapeHatch.h"
#include "DW.h"
#include "DWFile.h"
#include "DWJsonDictionary.h"
#include "DWStrUtils.h"

// ---- keys ----

CLIConfig::Key::Registry& CLIConfig::Key::_registry() {
    // Function-local so that it exists before the first key object, whatever the order of
    // static initialisation.
    static Registry registry;
    return registry;
}

const CLIConfig::Key::Registry& CLIConfig::Key::registry() {
    return _registry();
}

CLIConfig::Key::Key(const std::string& name) : DWEnumeration(name) {
    // The map stores the address of the key, so a key must outlive every lookup. On a duplicate
    // name emplace keeps the first key and the assertion reports the second. Nothing locks the
    // map: keys have to be constructed before other threads start looking names up.
    const bool inserted = _registry().emplace(name, this).second;
    DW_ASSERT(DWLogCh::CLI_CONFIG, inserted);
}

const CLIConfig::Key* CLIConfig::Key::stringToKey(const std::string& name, bool acceptOverrides) {
    std::string plainName = name;
    // With the suffix, "HttpLimit_QaOverride" is looked up as "HttpLimit". The full name is kept
    // for the messages.
    const bool isOverride = DWEndsWith(name, S_QA_OVERRIDE_SUFFIX);
    if (isOverride) plainName.resize(name.size() - S_QA_OVERRIDE_SUFFIX.size());

    const Registry& keys = registry();
    const auto found = keys.find(plainName);
    if (found == keys.end()) {
        // The file is read again by every part that loads it: a key is reported once a run.
        static std::mutex mutex;
        // Holds names as the line wrote them, so an unknown name with the override suffix and the
        // same name without it are each reported once.
        static std::set<std::string> reported;
        std::lock_guard<std::mutex> guard(mutex);
        if (reported.insert(name).second)
            DW_LOG_WARN(DWLogCh::CLI_CONFIG,
                        "Found unsupported configuration key [" + name + "]; discarding.");
        return nullptr;
    }
    if (!isOverride) return found->second;
    // A known key whose override is not accepted is dropped without a log line, and the plain
    // value stays in force.
    if (!acceptOverrides) return nullptr;
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, "Override configuration key [" + name + "] accepted.");
    return found->second;
}

namespace {

// A value read as the body of a JSON string: escapes decoded, an unescaped quote ends it.
DWJsonString* parseStringBody(const std::string& value) {
    std::unique_ptr<DWJsonData> parsed(DWJsonData::parse("\"" + value + "\""));
    // On the wrong type the unique_ptr still owns the parsed value and frees it. It is released
    // only after the type check, and from then on the caller owns it.
    if (!DWJsonCast<DWJsonString>(parsed.get())) return nullptr;
    return static_cast<DWJsonString*>(parsed.release());
}

}  // namespace

DWJsonData* CLIConfig::NumberKey::parseValue(const std::string& keyText,
                                             const std::string& value) const {
    // The value is parsed as bare JSON, so 30 gives a number while "30" in quotes gives a string
    // and ends in the wrong-type branch. Both failure branches return a real 0, which _parseInto
    // stores like a parsed value, in place of any default.
    std::unique_ptr<DWJsonData> parsed(DWJsonData::parse(value));
    if (!parsed) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Couldn't parse numeric configuration value '" + value +
                                             "' for key '" + keyText + "'. Setting 0.");
        return new DWJsonNumber(0);
    }
    if (!DWJsonCast<DWJsonNumber>(parsed.get())) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Tried parsing configuration key '" + keyText +
                                             "', for numeric value, but value '" + value +
                                             "' was wrong type. Setting 0.");
        return new DWJsonNumber(0);
    }
    return parsed.release();
}

DWJsonData* CLIConfig::StringKey::parseValue(const std::string& keyText,
                                             const std::string& value) const {
    // The line's value is written without surrounding quotes, since parseStringBody adds them.
    // Backslashes therefore need JSON escaping: a\\b in the file is read as a\b.
    DWJsonString* parsed = parseStringBody(value);
    if (parsed) return parsed;
    DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Couldn't parse string configuration value '" + value +
                                         "' for key '" + keyText + "'. Setting blank().");
    return new DWJsonString();
}

DWJsonData* CLIConfig::BoolKey::parseValue(const std::string& keyText,
                                           const std::string& value) const {
    // The value has to be a JSON boolean. A 1 parses as a number, so it takes the wrong-type
    // branch and is stored as false.
    std::unique_ptr<DWJsonData> parsed(DWJsonData::parse(value));
    if (!parsed) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Couldn't parse boolean configuration value '" + value +
                                             "' for key '" + keyText + "'. Setting 'false'.");
        return new DWJsonBool(false);
    }
    if (!DWJsonCast<DWJsonBool>(parsed.get())) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Tried parsing configuration key '" + keyText +
                                             "', for bool value, but value '" + value +
                                             "' was wrong type. Setting 'false'.");
        return new DWJsonBool(false);
    }
    return parsed.release();
}

DWJsonData* CLIConfig::ArrayKey::parseValue(const std::string& keyText,
                                            const std::string& value) const {
    std::vector<std::string> components;
    // The split comes before any JSON decoding, so a backslash does not protect a comma: a\,b is
    // cut into two components.
    DWSplitList(components, value, ",", false, true);
    DWJsonArray* array = new DWJsonArray();
    for (const std::string& component : components) {
        DWJsonString* parsed = parseStringBody(component);
        if (!parsed) {
            DW_LOG_WARN(DWLogCh::CLI_CONFIG,
                        "Couldn't deserialize configuration array component '" + component +
                            "' as string for key '" + keyText + "', skipping.");
            // A bad component costs only itself. The result is an array in every case, empty if no
            // component could be read, so _parseInto has no null to handle.
            continue;
        }
        array->push_back(parsed);
    }
    return array;
}

#define CLI_CONFIG_KEY(kind, name) const CLIConfig::kind##Key CLIConfig::name(#name);
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) CLI_CONFIG_KEY(kind, name)
#include "CLIConfigKeys.inc"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT

const std::string CLIConfig::S_QA_OVERRIDE_ENV = "SKYLOOM_QA_OVERRIDE";
// Defined after the key objects, which is harmless because their constructors do not read it.
// stringToKey does, so it must not be called before this file's static initialisation has run.
const std::string CLIConfig::S_QA_OVERRIDE_SUFFIX = "_QaOverride";

// ---- defaults ----

namespace {

// Exact kinds only: a table line giving a number to a boolean key does not compile.
void storeDefault(DWJsonObject& target, const CLIConfig::NumberKey& key, double value) {
    target.replace(key.toString(), new DWJsonNumber(value));
}
void storeDefault(DWJsonObject& target, const CLIConfig::BoolKey& key, bool value) {
    target.replace(key.toString(), new DWJsonBool(value));
}
void storeDefault(DWJsonObject& target, const CLIConfig::StringKey& key, const std::string& value) {
    target.replace(key.toString(), new DWJsonString(value));
}
// For an int the template is an exact match and beats the conversion to bool, so the deleted
// overload is picked and the build stops. For a real bool the plain overload above wins the tie.
template <class T>
void storeDefault(DWJsonObject&, const CLIConfig::BoolKey&, T) = delete;
template <class T>
void storeDefault(DWJsonObject&, const CLIConfig::NumberKey&, T*) = delete;

}  // namespace

std::string CLIConfig::defaultLogFilterText() {
    // Taken from the logger's own filter object, so the text follows that filter when it changes.
    return DWLog::S_DEFAULT_FILTER.toString();
}

// Second pass over the table. Lines without a default expand to nothing, so those keys stay absent
// until a line sets them. There is no storeDefault for ArrayKey, so an array key with a default
// does not compile.
void CLIConfig::_storeDefaults(DWJsonObject& target) {
#define CLI_CONFIG_KEY(kind, name)
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) storeDefault(target, CLIConfig::name, value);
#include "CLIConfigKeys.inc"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT
}

// ---- import ----

CLIConfig::CLIConfig(const std::string& source, bool isPath) : DWJsonLockingData(nullptr) {
    // Text input always imports, so the fallback runs only for a file that could not be loaded.
    if (!importFile(source, isPath)) setDefaults();
}

void CLIConfig::setDefaults() {
    // Built before the lock is taken, so that readers wait only for the copy.
    DWJsonObject fresh;
    _storeDefaults(fresh);
    std::lock_guard<CLIConfig> guard(*this);
    getJsonObject()->copyFrom(fresh);
}

bool CLIConfig::importFile(const std::string& source, bool isPath) {
    std::string text;
    std::string sourceName;
    if (isPath) {
        if (!DWFileLoad(text, source)) {
            std::string error;
            // Fetched directly after the failed load, before other calls can replace the last
            // error.
            DWLog::errorMessageLibC(&error);
            DW_LOG_WARN(
                DWLogCh::CLI_CONFIG,
                "Unable to load '" + source + "', no configuration data parsed. [" + error + "]");
            return false;
        }
        sourceName = source;
    } else {
        text = source;
        sourceName = "input parameter";
    }

    const char* overrideEnv = std::getenv(S_QA_OVERRIDE_ENV.c_str());
    // Only the exact text "true" counts; "1" or "TRUE" leaves overrides off. The variable is read
    // again on every import.
    const bool acceptOverrides = overrideEnv && std::string(overrideEnv) == "true";
    if (acceptOverrides) {
        DW_LOG_INFO(DWLogCh::CLI_CONFIG, "Env [" + S_QA_OVERRIDE_ENV +
                                             "=true].  Key names ending with [" +
                                             S_QA_OVERRIDE_SUFFIX + "] will be accepted.");
    }

    const std::string overlayName = CLIConstants::S_CLIENT_INI + CLIConstants::S_DEBUG_SUFFIX;
    std::string overlay;
    if (DWFileLoad(overlay, overlayName)) {
        CliLib::EscapeHatch::noteLocalOverlay(overlay);
        // Without this line break the last line of the main text and the first of the overlay
        // could run together. Because the overlay comes last, its lines win over equal keys in the
        // main text. Messages about them carry the main source's name, with line numbers that run
        // on.
        text += "\n";
        text += overlay;
    }

    // Parsed outside the lock and swapped in whole, so readers see the old content or the new,
    // never a partial one, and are not held up by the parse and its log lines.
    DWJsonObject fresh;
    // Every import starts again from the defaults, so a key whose line was removed goes back to
    // its default instead of keeping the value of the previous import.
    _storeDefaults(fresh);
    _parseInto(fresh, text, sourceName, acceptOverrides);

    std::lock_guard<CLIConfig> guard(*this);
    getJsonObject()->copyFrom(fresh);
    return true;
}

void CLIConfig::_parseInto(DWJsonObject& target, const std::string& text,
                           const std::string& sourceName, bool acceptOverrides) {
    std::vector<std::string> lines;
    DWSplitList(lines, text, "\n", false, true);
    const std::string count = DWUInt64ToString(lines.size());

    size_t lineNumber = 0;
    for (const std::string& line : lines) {
        ++lineNumber;
        if (line[0] == '#' || line[0] == '[') continue;

        // The first '=' separates, so a value may contain more of them: "Name=a=b" gives the key
        // "Name" and the value "a=b".
        const size_t separator = line.find('=');
        if (separator == std::string::npos) {
            DW_LOG_WARN(DWLogCh::CLI_CONFIG,
                        "Couldn't find key/value separator (=) when parsing configuration line #" +
                            DWUInt64ToString(lineNumber) + " (of " + count + ") from '" +
                            sourceName + "', skipping '" + line + "'.");
            continue;
        }
        std::string keyText = line.substr(0, separator);
        std::string value = line.substr(separator + 1);
        DWTrim(keyText);
        DWTrim(value);

        // "<digits>_<key>" is a per-customer line; the digits stay text, leading zeros included.
        std::string customerId;
        size_t digits = 0;
        while (digits < keyText.size() && std::isdigit(static_cast<unsigned char>(keyText[digits])))
            ++digits;
        if (digits > 0) {
            // For "42_HttpLimit" digits is 2: the id becomes "42" and erasing three characters
            // leaves "HttpLimit". Without the underscore the digits stay in the name, and since
            // table names are C++ identifiers, which cannot begin with a digit, the lookup finds
            // no table key.
            if (digits < keyText.size() && keyText[digits] == '_') {
                customerId = keyText.substr(0, digits);
                keyText.erase(0, digits + 1);
            } else {
                DW_LOG_WARN(DWLogCh::CLI_CONFIG,
                            "Found config CID key for CID " + keyText.substr(0, digits) +
                                "but not followed by '_', treating as regular key.");
            }
        }

        const Key* key = Key::stringToKey(keyText, acceptOverrides);
        if (!key) continue;
        DWJsonData* parsed = key->parseValue(keyText, value);

        if (customerId.empty()) {
            // Stored under the registered name, so an accepted "HttpLimit_QaOverride" replaces
            // HttpLimit itself. An override has no rank of its own: a plain HttpLimit line further
            // down replaces it again.
            target.replace(key->toString(), parsed);
            continue;
        }
        DWJsonObject* cidInfo = DWJsonCast<DWJsonObject>(target.get(CLIConstants::S_CID_INFO));
        if (!cidInfo) {
            cidInfo = new DWJsonObject();
            // cidInfo is still used after this call, so the code relies on replace keeping this
            // very object. The same goes for customer below.
            target.replace(CLIConstants::S_CID_INFO, cidInfo);
        }
        DWJsonObject* customer = DWJsonCast<DWJsonObject>(cidInfo->get(customerId));
        if (!customer) {
            customer = new DWJsonObject();
            cidInfo->replace(customerId, customer);
        }
        customer->replace(key->toString(), parsed);
    }
}

// ---- reads ----

void CLIConfig::stringVectorFromJsonArray(const ArrayKey& key, std::vector<std::string>& out) {
    // Cleared before the early returns, so a caller never sees elements from an earlier call.
    out.clear();
    std::lock_guard<CLIConfig> guard(*this);
    const DWJsonData* member = getJsonObject()->get(key.toString());
    if (!member) {
        DW_LOG_INFO(DWLogCh::CLI_CONFIG, "Asked to vectorize client.ini key '" + key.toString() +
                                             "', but couldn't find it in client.ini.");
        return;
    }
    const DWJsonArray* array = DWJsonCast<DWJsonArray>(member);
    if (!array) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Asked to vectorize client.ini key '" + key.toString() +
                                             "', but wasn't an DWJsonArray.");
        return;
    }
    out.reserve(array->size());
    for (const DWJsonData* element : *array) {
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        out.push_back(text ? text->getValue() : element->serialize(-1));
    }
}

namespace {

// The member "CID_INFO" -> customer id text -> key name, or null. Called with the lock held.
const DWJsonData* findCustomerValue(DWJsonObject* root, int64_t customerId,
                                    const std::string& keyName) {
    if (!root) return nullptr;
    const DWJsonObject* cidInfo = DWJsonCast<DWJsonObject>(root->get(CLIConstants::S_CID_INFO));
    if (!cidInfo) return nullptr;
    // The id is looked up as plain decimal text: 42 finds what a "42_HttpLimit=5" line stored.
    const DWJsonObject* customer =
        DWJsonCast<DWJsonObject>(cidInfo->get(DWInt64ToString(customerId)));
    if (!customer) return nullptr;
    return customer->get(keyName);
}

}  // namespace

bool CLIConfig::cidTest(int64_t customerId, const BoolKey& key) {
    // Held until the value has been read, because the pointer leads into the content that an
    // import on another thread may replace.
    std::lock_guard<CLIConfig> guard(*this);
    const DWJsonData* value = findCustomerValue(getJsonObject(), customerId, key.toString());
    if (!value) return false;
    if (const DWJsonBool* flag = DWJsonCast<DWJsonBool>(value)) return flag->getValue();
    DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Called CLIConfig::cidTest() on non-boolean value '" +
                                         value->serialize(-1) + "' at key '" + key.toString() +
                                         "' in CID, '" + DWInt64ToString(customerId) +
                                         "', returning false.");
    return false;
}

int64_t CLIConfig::cidCalc64(int64_t customerId, const NumberKey& key) {
    std::lock_guard<CLIConfig> guard(*this);
    const DWJsonData* value = findCustomerValue(getJsonObject(), customerId, key.toString());
    // A missing customer or key gives 0 without a log line, so the result alone does not tell it
    // from a stored 0.
    if (!value) return 0;
    if (const DWJsonNumber* number = DWJsonCast<DWJsonNumber>(value))
        return DWJsonToInt64(number->getValue());
    DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Called CLIConfig::cidCalc64() on non-numeric value '" +
                                         value->serialize(-1) + "' at key '" + key.toString() +
                                         "' in CID, '" + DWInt64ToString(customerId) +
                                         "', returning false.");
    return 0;
}

void CLIConfig::logData() {
    std::string text;
    {
        std::lock_guard<CLIConfig> guard(*this);
        // Only the serialising needs the lock. The text is a copy, so splitting and logging it do
        // not hold up readers.
        text = getJsonObject()->serialize(0);
    }
    DW_LOG_WARN(DWLogCh::CLI_CONFIG, "CLIConfig dump:");
    std::vector<std::string> blocks;
    DWLog::splitIntoBlocks(text, &blocks);
    for (const std::string& block : blocks) DW_LOG_WARN(DWLogCh::CLI_CONFIG, block);
}

// ---- files ----

bool CLIConfig::isValidFileContents(const std::string& text) {
    // Judges the characters, not the syntax: a line without '=' passes here and is only reported
    // when it is parsed.
    std::string visible;
    visible.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') visible.push_back(c);
    }
    return DWStringIsPrintable(visible);
}

bool CLIConfig::saveFile(const std::string& path, const std::string& text) {
    // Checked before the file is opened for writing. Saving does not change any loaded
    // configuration; that takes an importFile afterwards.
    if (!isValidFileContents(text)) {
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Rejecting invalid configuration file '" + path + "'.");
        return false;
    }
    if (!DWFileSaveString(path, text)) {
        std::string error;
        DWLog::getSystemErrorMessage(&error);
        DW_LOG_WARN(DWLogCh::CLI_CONFIG, "Couldn't save '" + path + "'. [" + error + "]");
        return false;
    }
    return true;
}

std::string CLIConfig::getStringFromText(const std::string& text, const StringKey& key) {
    // A full temporary configuration, so defaults, the local overlay and accepted overrides count
    // too: the result can be non-empty although the text lacks the key. Each call reads the
    // overlay file again.
    CLIConfig config(text, false);
    return config.getString(key);
}
