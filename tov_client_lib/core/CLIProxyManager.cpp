#include "CLIProxyManager.h"

#include <iterator>
#include <memory>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWLog.h"
#include "DWProtect.h"
#include "DWStrUtils.h"
#include "RegistryManager.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_PROXY_MANAGER;

constexpr size_t S_MAX_DECODED_SIZE = 2048;
const std::string S_HEADER_NAME = "Proxy-Authorization";
const std::string S_BASIC_PREFIX = "Basic ";

}  // namespace

CLIProxyManager::Callback::~Callback() = default;

bool CLIProxyManager::Callback::execute(DWUrlCredentialsManager& manager, const std::string& url,
                                        const std::string&, const std::string&) {
    if (&manager != &_owner) {
        DW_LOG_WARN(CH,
                    "Expected credentialsManager of the callback to be the CLIProxyManager "
                    "member");
        return false;
    }
    return _owner.requestCredentials(url);
}

CLIProxyManager::CLIProxyManager(CLIConfig& configuration, CLIGlobalData& globalData,
                                 const ProxyLookup& lookup)
    : _configuration(configuration), _globalData(globalData), _lookup(lookup) {
    setRequestCallback(std::make_unique<Callback>(*this));
    refreshProxyServer();
    _populateData();
}

CLIProxyManager::~CLIProxyManager() = default;

std::string CLIProxyManager::getProxyServer() {
    DWAutoLock guard(_lock);
    return _proxyServer;
}

bool CLIProxyManager::refreshProxyServer() {
    DWAutoLock guard(_lock);
    std::string proxy;
    if (_lookup)
        proxy = _lookup();
    else
        CliLib::RegistryManager::getInstance().lookupProxy(proxy, HKEY_CURRENT_USER);
    if (proxy == _proxyServer) return false;
    DW_LOG_INFO(DWLogCh::KEY_EVENTS,
                "Setting proxy server to '" + proxy + "' from '" + _proxyServer + "'");
    _proxyServer = proxy;
    return true;
}

bool CLIProxyManager::encodeCredentials(const std::string& user, const std::string& password,
                                        std::string& stored) {
    stored.clear();
    std::string blob;
    if (!DWProtectData(user + ":" + password, blob)) return false;
    stored = DWStringToBase64(blob);
    return true;
}

bool CLIProxyManager::decodeCredentials(const std::string& stored, std::string& user,
                                        std::string& password) {
    bool wasProtected = false;
    return _decode(stored, user, password, wasProtected);
}

bool CLIProxyManager::_decode(const std::string& stored, std::string& user, std::string& password,
                              bool& wasProtected) {
    wasProtected = false;
    user.clear();
    password.clear();
    if (stored.empty()) {
        DW_LOG_WARN(CH, "Encoded credentials are empty");
        return false;
    }
    std::vector<char> buffer(S_MAX_DECODED_SIZE + 1);
    const int size = DWFromBase64(stored, buffer.data(), buffer.size());
    if (size > static_cast<int>(S_MAX_DECODED_SIZE)) {
        DW_LOG_WARN(CH, "Decoded size of credentials too large (>= " +
                            DWUInt64ToString(S_MAX_DECODED_SIZE + 1) + ")");
        return false;
    }
    std::string text(buffer.data(), size > 0 ? static_cast<size_t>(size) : 0);
    if (DWIsProtectedText(text)) {
        wasProtected = true;
        // Never read as plain text: "dwprot1" would become the user and the blob the password.
        std::string clear;
        if (!DWUnprotectData(text, clear)) {
            DW_LOG_WARN(CH,
                        "Protected credentials could not be unprotected (damaged, or made "
                        "under another key)");
            return false;
        }
        text.swap(clear);
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        DW_LOG_WARN(CH, "Decoded credentials are not a user name, ':' and a password");
        return false;
    }
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

void CLIProxyManager::_populateData() {
    bool reprotected = false;
    {
        // A copy, so that the global data's lock stays innermost.
        std::unique_ptr<DWJsonData> copy(
            _globalData.getJsonClone(CLIGlobalData::proxyCredentialsDatabase));
        const DWJsonObject* database = DWJsonCast<DWJsonObject>(copy.get());
        if (database == nullptr) {
            DW_LOG_INFO(CH,
                        "Populating proxy manager credentials with old proxy credentials "
                        "stored on disk");
        } else {
            DW_LOG_INFO(CH, "Populating proxy manager credentials with database stored on disk");
            for (const auto& member : *database) {
                const DWJsonString* value = DWJsonCast<DWJsonString>(member.second);
                if (member.first.empty() || value == nullptr) {
                    DW_LOG_WARN(CH, "Bad entry in credentials database with proxy server '" +
                                        member.first + "', skipping");
                    continue;
                }
                std::string user, password;
                bool wasProtected = false;
                if (!_decode(value->getValue(), user, password, wasProtected)) {
                    DW_LOG_WARN(CH, "Could not decode credentials for proxy server '" +
                                        member.first + "' skipping");
                    // A lost or foreign key may come back: the value stays stored as it is.
                    if (wasProtected) _undecoded[member.first] = value->getValue();
                    continue;
                }
                DW_LOG_INFO(CH, "Setting credentials for proxy server '" + member.first + "'");
                DWUrlCredentialsManager::set(member.first, user, password);
                std::string stored;
                if (!wasProtected && encodeCredentials(user, password, stored)) reprotected = true;
            }
        }
        if (database == nullptr) {
            _populateFromLegacyHeader();
            return;
        }
    }
    if (reprotected) {
        // Credentials in clear do not stay on disk: the database is rewritten protected now.
        DWAutoLock storeGuard(m_data);
        _persistData();
    }
}

void CLIProxyManager::_populateFromLegacyHeader() {
    const std::string keyName = CLIGlobalData::proxyAuthorizationHeader.getName();
    const std::string proxy = getProxyServer();
    const std::string header = _globalData.getData()->getString(keyName);
    if (proxy.empty() || header.empty()) return;
    // The warnings name the key, never the header: it holds the credentials.
    std::vector<std::string> parts;
    DWSplitList(parts, header, ":", false, true);
    if (parts.size() != 2) {
        DW_LOG_WARN(CH,
                    "Header '" + keyName + "' could not be split into name and value, so ignoring");
        return;
    }
    if (!DWEqualsI(parts[0], S_HEADER_NAME)) {
        DW_LOG_WARN(CH, "Header '" + keyName + "' does not have header name '" + S_HEADER_NAME +
                            "', so ignoring");
        return;
    }
    if (!DWStartsWithI(parts[1], S_BASIC_PREFIX)) {
        DW_LOG_WARN(CH, "Value in header '" + keyName + "' does not start with '" + S_BASIC_PREFIX +
                            "', so ignoring");
        return;
    }
    std::string user, password;
    if (!decodeCredentials(parts[1].substr(S_BASIC_PREFIX.size()), user, password)) {
        DW_LOG_WARN(CH, "Could not decode credentials in header '" + keyName + "', so ignoring");
        return;
    }
    DW_LOG_INFO(CH, "Setting credentials for proxy server '" + proxy + "'");
    set(proxy, user, password);
    _globalData.getData()->remove(keyName);
}

void CLIProxyManager::_persistData() {
    DWAutoLock guard(_lock);
    // The values stored now, for the entries that cannot be protected this time.
    std::unique_ptr<DWJsonData> previousCopy(
        _globalData.getJsonClone(CLIGlobalData::proxyCredentialsDatabase));
    const DWJsonObject* previous = DWJsonCast<DWJsonObject>(previousCopy.get());
    const auto previousValue = [previous](const std::string& url) -> const DWJsonString* {
        if (previous == nullptr) return nullptr;
        for (const auto& member : *previous) {
            const DWJsonString* value = DWJsonCast<DWJsonString>(member.second);
            if (value != nullptr && DWToLower(member.first) == url) return value;
        }
        return nullptr;
    };
    DWJsonObject* database = new DWJsonObject();
    {
        DWAutoLock storeGuard(m_data);
        const DWJsonObject* store = m_data.getJsonObject();
        if (store == nullptr) {
            DW_LOG_WARN(CH, "Database object is NULL");
            delete database;
            return;
        }
        for (const auto& member : *store) {
            std::string user, password, stored;
            if (get(member.first, user, password) && encodeCredentials(user, password, stored)) {
                database->replace(member.first, new DWJsonString(stored));
            } else if (const DWJsonString* kept = previousValue(member.first)) {
                // The stored value stays until these credentials can be protected.
                DW_LOG_WARN(CH, "Could not store credentials for proxy server '" + member.first +
                                    "', keeping the stored value");
                database->replace(member.first, new DWJsonString(kept->getValue()));
            } else {
                // Never stored in clear: a value that cannot be protected is left out.
                DW_LOG_WARN(CH,
                            "Could not store credentials for proxy server '" + member.first + "'");
            }
        }
        for (const auto& entry : _undecoded) {
            if (store->get(DWToLower(entry.first)) == nullptr)
                database->replace(entry.first, new DWJsonString(entry.second));
        }
    }
    _globalData.getData()->replace(CLIGlobalData::proxyCredentialsDatabase.getName(), database);
}

void CLIProxyManager::set(const std::string& url, const std::string& user,
                          const std::string& password) {
    DWAutoLock storeGuard(m_data);
    DWAutoLock guard(_lock);
    DWUrlCredentialsManager::set(url, user, password);
    _forgetUndecoded(url);
    _persistData();
}

void CLIProxyManager::remove(const std::string& url) {
    DWAutoLock storeGuard(m_data);
    DWAutoLock guard(_lock);
    DWUrlCredentialsManager::remove(url);
    _forgetUndecoded(url);
    _persistData();
}

void CLIProxyManager::_forgetUndecoded(const std::string& url) {
    const std::string key = DWToLower(url);
    for (auto it = _undecoded.begin(); it != _undecoded.end();)
        it = DWToLower(it->first) == key ? _undecoded.erase(it) : std::next(it);
}

bool CLIProxyManager::requestCredentials(const std::string& url) {
    DWAutoLock guard(_lock);
    DW_LOG_INFO(CH, "Proxy credentials attempted and failed");
    if (!_requestedUrl.empty()) {
        DW_LOG_INFO(CH, "Already requesting proxy credentials");
        return false;
    }
    const int64_t limit = _configuration.calc64(CLIConfig::MaxProxyCredentialsRetries);
    if (_answerCount >= limit) {
        DW_LOG_WARN(CH, "Proxy credentials requested too many times (" +
                            DWIntToString(_answerCount) + ") already");
        return false;
    }
    DW_LOG_INFO(CH, "Requesting proxy credentials attempt " + DWIntToString(_answerCount + 1) +
                        "/" + DWInt64ToString(limit));
    DW_LOG_INFO(CH, "Requesting new proxy credentials in GUIManager");
    _requestedUrl = DWToLower(url);
    if (_requestEvent) DWEventSet(_requestEvent);
    return false;
}

void CLIProxyManager::setRequestEvent(DWEvent event) {
    DWAutoLock guard(_lock);
    _requestEvent = event;
}

std::string CLIProxyManager::getRequestedCredentialsUrl() {
    DWAutoLock guard(_lock);
    return _requestedUrl;
}

bool CLIProxyManager::isRequestPending(const std::string& url) {
    DWAutoLock guard(_lock);
    return !_requestedUrl.empty() && _requestedUrl == DWToLower(url);
}

int32_t CLIProxyManager::getAnswerCount() {
    DWAutoLock guard(_lock);
    return _answerCount;
}

void CLIProxyManager::updateCredentials(const std::string& url, const std::string& user,
                                        const std::string& password) {
    DW_LOG_INFO(CH, "New proxy credentials provided for URL '" + url + "'");
    _updateCredentialsHelper(url, &user, &password);
}

void CLIProxyManager::failCredentialsUpdate(const std::string& url) {
    DW_LOG_INFO(CH, "Failed update of proxy credentials for URL '" + url + "'");
    _updateCredentialsHelper(url, nullptr, nullptr);
}

void CLIProxyManager::_updateCredentialsHelper(const std::string& url, const std::string* user,
                                               const std::string* password) {
    DWAutoLock storeGuard(m_data);
    DWAutoLock guard(_lock);
    ++_answerCount;
    if (_requestedUrl.empty()) {
        DW_LOG_WARN(CH, "Attempted to update proxy credentials with empty URL; aborting");
        return;
    }
    if (DWToLower(url) != _requestedUrl) {
        DW_LOG_WARN(CH, "URL '" + url + "' does not match expected requested credentials URL '" +
                            _requestedUrl + "'");
        return;
    }
    if (user != nullptr && password != nullptr) set(url, *user, *password);
    _requestedUrl.clear();
}
