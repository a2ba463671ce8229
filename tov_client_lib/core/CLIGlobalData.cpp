#include "CLIGlobalData.h"

#include <algorithm>
#include <utility>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIEscapeHatch.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWJsonLocking.h"
#include "DWProtect.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "zv_common.h"

// Defined in table order: the keys join the global key map before the program's entry.
#define CLI_GLOBAL_KEY(kind, name, flags)                                                         \
    const DWJsonDictionary::kind##Key CLIGlobalData::name(#name, DWGlobalData::getGlobalKeyMap(), \
                                                          DWJsonDictionary::Key::flags);
#include "CLIGlobalDataKeys.inc"
#undef CLI_GLOBAL_KEY

CLIGlobalData::CLIGlobalData(CLIConfig& configuration, DWClock clock)
    : m_configuration(configuration), m_trimLog(std::move(clock)) {}

CLIGlobalData::~CLIGlobalData() = default;

bool CLIGlobalData::test(const BoolKey& key) {
    return getData()->test(key.getName());
}

void CLIGlobalData::setBool(const BoolKey& key, bool value) {
    getData()->setBool(key.getName(), value);
}

bool CLIGlobalData::contains(const Key& key) {
    return getData()->contains(key);
}

std::string CLIGlobalData::getGuid() {
    return getString(guid);
}

void CLIGlobalData::postProcessImport() {
    DWAutoLock guard(*this);
    setString(binaryName, CliLib::EscapeHatch::getInstance().getClientPath(false));
    if (contains(maxSources)) {
        const int64_t value = calc64(maxSources);
        if (value <= 0) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Imported unusable S_MAX_SOURCES value of: " + DWInt64ToString(value) +
                            ", adjusting to 1.");
            setInt64(maxSources, 1);
        }
    } else {
        setInt64(maxSources, S_DEFAULT_MAX_SOURCES);
    }
    setBool(connectedToCn, false);
    setBool(shouldConnectToCn, true);
    setString(userAgent, CliLib::buildUserAgent(CliLib::EscapeHatch::getInstance().getBinId()));
    setString(webServer, CLIConstants::S_PRODUCT_NAME);
    if (calc64(proxyPort) == 0) setInt64(proxyPort, _configuredProxyPort());
}

int64_t CLIGlobalData::_configuredProxyPort() {
    const int64_t port = m_configuration.calc64(CLIConfig::LocalInterfacePort);
    // The interface takes the port and the two above it.
    if (port >= 1024 && port <= 65533) return port;
    DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "LocalInterfacePort " + DWInt64ToString(port) +
                                                 " is outside 1024-65533, using " +
                                                 DWInt64ToString(S_DEFAULT_PROXY_PORT) + ".");
    return S_DEFAULT_PROXY_PORT;
}

void CLIGlobalData::loadJson(DWJsonObject* json) {
    const std::string name = proxyAuthorizationHeader.getName();
    DWJsonString* value = json != nullptr ? DWJsonCast<DWJsonString>(json->get(name)) : nullptr;
    if (value != nullptr && DWIsProtectedText(value->getValue())) {
        std::string clear;
        if (DWUnprotectData(value->getValue(), clear))
            value->setValue(clear);
        else
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Couldn't unprotect " + name + "; keeping it as stored.");
    }
    DWGlobalData::loadJson(json);
}

DWJsonObject* CLIGlobalData::getPersistentJson() {
    DWJsonObject* json = DWGlobalData::getPersistentJson();
    const std::string name = proxyAuthorizationHeader.getName();
    DWJsonString* value = json != nullptr ? DWJsonCast<DWJsonString>(json->get(name)) : nullptr;
    if (value == nullptr || value->getValue().empty() || DWIsProtectedText(value->getValue()))
        return json;
    std::string blob;
    if (DWProtectData(value->getValue(), blob)) {
        value->setValue(blob);
    } else {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Couldn't protect " + name + "; leaving it out.");
        json->remove(name);
    }
    return json;
}

void CLIGlobalData::postInitialize(CLIConfig& configuration, const std::string& folder,
                                   int64_t delaySec) {
    DWAutoLock guard(*this);
    if (delaySec < 0) {
        DW_LOG_WARN(
            DWLogCh::DW_JSON_DICTIONARY,
            "Upgrade delay set to: " + DWInt64ToString(delaySec) + ",  cancelling upgrade delay");
        setInt64(delayUpgradeUntilTime, 0);
    } else if (delaySec > 0) {
        const int64_t maxDelay = configuration.calc64(CLIConfig::ClientIniMaxUpdateDelaySec);
        if (maxDelay > 0 && maxDelay < delaySec) delaySec = maxDelay;
        // client.ini may ask for any delay and turn the cap off: the sum must not overflow.
        const int64_t now = DWTime::getEpochTimeUsec() / 1000000;
        if (delaySec > INT64_MAX - now) delaySec = INT64_MAX - now;
        setInt64(delayUpgradeUntilTime, now + delaySec);
    }
    setString(installPath, folder);
    setString(cachePath, folder + CLIConstants::S_CACHE_FOLDER_SUFFIX);
    std::string legacyFolder;
    if (getLegacyInstallPath(legacyFolder))
        setString(legacyCachePath, legacyFolder + CLIConstants::S_CACHE_FOLDER_SUFFIX);
    updateUserSettings();
    initializeGuid(this);
}

// --- per-customer data ---

DWJsonObject* CLIGlobalData::getOrCreateCustomerData(int64_t customerId) {
    DWAutoLock guard(*this);
    const boost::shared_ptr<DWJsonLockingData>& data = getData();
    if (data->getObject(customerPersistentData.getName()) == nullptr)
        data->replace(customerPersistentData.getName(), new DWJsonObject());
    DWJsonObject* customers = data->getObject(customerPersistentData.getName());
    if (customers == nullptr) return nullptr;
    const std::string id = DWInt64ToString(customerId);
    DWJsonObject* customer = DWJsonCast<DWJsonObject>(customers->get(id));
    if (customer == nullptr) {
        customer = new DWJsonObject();
        customers->replace(id, customer);
    }
    return customer;
}

DWJsonObject* CLIGlobalData::getCustomerData(int64_t customerId) {
    DWAutoLock guard(*this);
    if (!contains(customerPersistentData)) return nullptr;
    DWJsonObject* customers = getData()->getObject(customerPersistentData.getName());
    if (customers == nullptr) return nullptr;
    return DWJsonCast<DWJsonObject>(customers->get(DWInt64ToString(customerId)));
}

void CLIGlobalData::_setCustomerMember(int64_t customerId, const std::string& member,
                                       DWJsonData* value) {
    DWAutoLock guard(*this);
    DWJsonObject* customer = getOrCreateCustomerData(customerId);
    if (customer == nullptr) {
        delete value;
        return;
    }
    customer->replace(member, value);
}

DWJsonArray* CLIGlobalData::_stringArray(const std::vector<std::string>& values) {
    DWJsonArray* array = new DWJsonArray();
    for (const std::string& value : values) array->push_back(new DWJsonString(value));
    return array;
}

void CLIGlobalData::setAuthorizedDomains(int64_t customerId,
                                         const std::vector<std::string>& domains) {
    _setCustomerMember(customerId, CLIConstants::S_AUTHORIZED_DOMAINS, _stringArray(domains));
}

void CLIGlobalData::setValidDomains(int64_t customerId, const std::vector<std::string>& domains) {
    _setCustomerMember(customerId, CLIConstants::S_VALID_DOMAINS, _stringArray(domains));
}

void CLIGlobalData::setEdgeOnly(int64_t customerId, bool value) {
    _setCustomerMember(customerId, CLIConstants::S_EDGE_ONLY, new DWJsonBool(value));
}

void CLIGlobalData::setOpenFileEnabled(int64_t customerId, bool value) {
    _setCustomerMember(customerId, CLIConstants::S_OPEN_FILE_ENABLED, new DWJsonBool(value));
}

void CLIGlobalData::setChallengeEnabled(int64_t customerId, bool value) {
    _setCustomerMember(customerId, CLIConstants::S_CHALLENGE_ENABLED, new DWJsonBool(value));
}

void CLIGlobalData::setLastDomainAuthTime(int64_t customerId, int64_t time) {
    _setCustomerMember(customerId, CLIConstants::S_LAST_DOMAIN_AUTH_TIME,
                       new DWJsonNumber(static_cast<double>(time)));
}

bool CLIGlobalData::getCustomerBool(int64_t customerId, const std::string& member) {
    DWAutoLock guard(*this);
    DWJsonObject* customer = getCustomerData(customerId);
    if (customer == nullptr) return false;
    const DWJsonBool* value = DWJsonCast<DWJsonBool>(customer->get(member));
    return value != nullptr && value->getValue();
}

void CLIGlobalData::getCustomerStringArray(int64_t customerId, const std::string& member,
                                           std::vector<std::string>& out) {
    DWAutoLock guard(*this);
    DWJsonObject* customer = getCustomerData(customerId);
    if (customer == nullptr) return;
    const DWJsonData* value = customer->get(member);
    if (value == nullptr) return;
    const DWJsonArray* array = DWJsonCast<DWJsonArray>(value);
    if (array == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "List '" + member + "'wasn't a list, was: " + DWJsonMaskedText(value));
        return;
    }
    for (const DWJsonData* element : *array) {
        if (const DWJsonString* text = DWJsonCast<DWJsonString>(element))
            out.push_back(text->getValue());
        else
            DW_LOG_WARN(
                DWLogCh::DW_JSON_DICTIONARY,
                "Value in '" + member + "' wasn't a string, was: " + DWJsonMaskedText(element));
    }
}

// --- string arrays and known-good files ---

DWJsonArray* CLIGlobalData::_getArray(const Key& key) {
    if (!contains(key)) return nullptr;
    return getData()->getArray(key.getName());
}

void CLIGlobalData::getStringsInArray(const ArrayKey& key, std::vector<std::string>& out) {
    DWAutoLock guard(*this);
    const DWJsonArray* array = _getArray(key);
    if (array == nullptr) return;
    for (const DWJsonData* element : *array) {
        if (const DWJsonString* text = DWJsonCast<DWJsonString>(element))
            out.push_back(text->getValue());
        else
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Getting strings from array '" + key.getName() +
                            "'. but found non-string value: " + DWJsonMaskedText(element));
    }
}

void CLIGlobalData::addKnownGoodFile(const std::string& path) {
    DWAutoLock guard(*this);
    if (contains(knownGoodFiles) && _getArray(knownGoodFiles) == nullptr) {
        // A member of another kind counts as absent: start the list afresh.
        remove(knownGoodFiles);
    }
    getData()->insertBack(knownGoodFiles.getName(), new DWJsonString(path));
}

void CLIGlobalData::removeKnownGoodFile(const std::string& path) {
    DWAutoLock guard(*this);
    const DWJsonArray* array = _getArray(knownGoodFiles);
    if (array == nullptr) return;
    DWJsonArray* kept = new DWJsonArray();
    for (const DWJsonData* element : *array) {
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        if (text == nullptr || text->getValue() != path) kept->push_back(element->clone());
    }
    getData()->replace(knownGoodFiles.getName(), kept);
}

// --- online-only message list ---

void CLIGlobalData::onlineOnlyCommandListPushBack(const std::string& message) {
    if (message.empty()) return;
    DWAutoLock guard(*this);
    DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "Pushing DLSTAT message: " + message);
    if (contains(onlineOnlyCommandList) && _getArray(onlineOnlyCommandList) == nullptr)
        remove(onlineOnlyCommandList);
    // Counted before the push, so that a list another writer changed is counted from its own
    // elements and the push after that.
    (void)_onlineOnlyCounts(_getArray(onlineOnlyCommandList));
    DWJsonString* pushed = new DWJsonString(message);
    getData()->pushBack(onlineOnlyCommandList.getName(), pushed);
    const int64_t limit = m_configuration.contains(CLIConfig::dlStatListMaxSize)
                              ? m_configuration.calc64(CLIConfig::dlStatListMaxSize)
                              : S_DEFAULT_ONLINE_ONLY_LIMIT;
    DWJsonArray* array = _getArray(onlineOnlyCommandList);
    if (array == nullptr) return;
    if (m_countedArray != array)
        (void)_onlineOnlyCounts(array);
    else
        _countOnlineOnly(array, pushed, 1);
    const size_t keep = limit > 0 ? static_cast<size_t>(limit) : 0;
    if (array->size() > keep) _trimOnlineOnly(array, array->size() - keep, limit);
    m_countedSize = array->size();
}

namespace {

// A download status report, in the engine's queued form or either version on the wire. A file
// served over and over queues one per serve: these are the messages a full list gives up first.
bool isDlstatReport(const DWJsonData* element) {
    const DWJsonString* text = DWJsonCast<DWJsonString>(element);
    if (text == nullptr) return false;
    static const std::string methods[] = {
        CLIConstants::S_DLSTAT,
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnDlStat::S_METHOD),
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnDlStat::S_METHOD_V1),
    };
    // Escaping keeps CR and LF out of a serialized start line: the first line is that line.
    const std::string& value = text->getValue();
    const size_t length = std::min(value.find_first_of("\r\n"), value.size());
    for (const std::string& method : methods)
        if (method.size() == length && DWCharsEqualI(value.data(), method.data(), length))
            return true;
    return false;
}

}  // namespace

void CLIGlobalData::_trimOnlineOnly(DWJsonArray* array, size_t excess, int64_t limit) {
    const std::string line = onlineOnlyCommandList.getName() + " exceeds size limit " +
                             DWInt64ToString(limit) + ", discarding first value.";
    // Oldest reports first: the one-off messages before them (install, uninstall, agreement
    // status) are not sent again, a report is followed by newer ones of the same file. Every
    // element before a dropped report is no report, so the search goes on from there. Erased in
    // place: a full list is trimmed on every push, and a copy would cost each push the list.
    // When every message goes, which goes first makes no difference.
    size_t next = excess < array->size() ? 0 : array->size();
    while (excess > 0) {
        while (next < array->size() && !isDlstatReport(array->at(next))) ++next;
        if (next == array->size()) break;
        DW_LOG_LIMITED(m_trimLog, DWLogCh::DW_JSON_DICTIONARY, DWLog::WARN, line);
        _countOnlineOnly(array, array->at(next), -1);
        array->erase(next);
        --excess;
    }
    // No report left: the oldest messages go.
    for (size_t i = 0; i < excess; ++i) {
        DW_LOG_LIMITED(m_trimLog, DWLogCh::DW_JSON_DICTIONARY, DWLog::WARN, line);
        _countOnlineOnly(array, array->at(i), -1);
    }
    array->eraseFront(excess);
}

bool CLIGlobalData::onlineOnlyCommandListContains(const std::string& message) {
    DWAutoLock guard(*this);
    const DWJsonArray* array = _getArray(onlineOnlyCommandList);
    if (array == nullptr) return false;
    const auto& counts = _onlineOnlyCounts(array);
    return counts.find(message) != counts.end();
}

size_t CLIGlobalData::onlineOnlyCommandListSize() {
    DWAutoLock guard(*this);
    const DWJsonArray* array = _getArray(onlineOnlyCommandList);
    return array == nullptr ? 0 : array->size();
}

std::string CLIGlobalData::onlineOnlyCommandListPopFront() {
    DWAutoLock guard(*this);
    DWJsonArray* array = _getArray(onlineOnlyCommandList);
    if (array == nullptr || array->empty()) return std::string();
    (void)_onlineOnlyCounts(array);
    const DWJsonString* first = DWJsonCast<DWJsonString>(array->at(0));
    const std::string message = first != nullptr ? first->getValue() : std::string();
    _countOnlineOnly(array, array->at(0), -1);
    array->eraseFront(1);
    m_countedSize = array->size();
    return message;
}

const std::unordered_map<std::string, size_t>& CLIGlobalData::_onlineOnlyCounts(
    const DWJsonArray* array) {
    if (array == m_countedArray && (array == nullptr || array->size() == m_countedSize))
        return m_onlineOnlyCounts;
    m_onlineOnlyCounts.clear();
    m_countedArray = array;
    m_countedSize = 0;
    if (array == nullptr) return m_onlineOnlyCounts;
    for (const DWJsonData* element : *array) _countOnlineOnly(array, element, 1);
    m_countedSize = array->size();
    return m_onlineOnlyCounts;
}

void CLIGlobalData::_countOnlineOnly(const DWJsonArray* array, const DWJsonData* element,
                                     int change) {
    if (array != m_countedArray) return;
    const DWJsonString* text = DWJsonCast<DWJsonString>(element);
    if (text == nullptr) return;
    if (change > 0) {
        ++m_onlineOnlyCounts[text->getValue()];
        return;
    }
    const auto found = m_onlineOnlyCounts.find(text->getValue());
    if (found == m_onlineOnlyCounts.end()) return;
    if (--found->second == 0) m_onlineOnlyCounts.erase(found);
}

// --- legacy install folder ---

namespace {

CLIGlobalData::LegacyInstallPathSource& legacyInstallPathSource() {
    static CLIGlobalData::LegacyInstallPathSource source;
    return source;
}

}  // namespace

void CLIGlobalData::setLegacyInstallPathSource(const LegacyInstallPathSource& source) {
    legacyInstallPathSource() = source;
}

bool CLIGlobalData::getLegacyInstallPath(std::string& path) {
    const LegacyInstallPathSource& source = legacyInstallPathSource();
    return source ? source(path) : _zv_getLegacyInstallPath(path);
}
