// CLIProxyManager: the client's proxy setting and its proxy credentials. It is the HTTP client's
// credentials manager: a refused proxy login reaches requestCredentials, which only records the
// proxy's URL; the main thread's loop sees the pending URL, prompts the user and hands the answer
// back, and the next connection attempt finds the stored credentials.
//
// The credentials are kept in the global data's "proxyCredentialsDatabase", each value the
// Base64 of a per-user protected blob of user name, ":" and password; older plain values are read
// and rewritten protected at once. A protected value that does not unprotect (a lost or foreign
// key) and one that cannot be protected again stay stored as they are.
//
// Lock order: the credentials store's lock, then the manager lock, then the global data's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "DWEvent.h"
#include "DWLockable.h"
#include "DWUrlCredentialsManager.h"

class CLIConfig;
class CLIGlobalData;

class CLIProxyManager : public DWUrlCredentialsManager {
public:
    // Answers the current user's proxy setting: a PAC URL, "host:port", "$host:port" (SOCKS 4),
    // "DIRECT" or empty for none.
    using ProxyLookup = std::function<std::string()>;

    class Callback : public DWUrlCredentialsManager::RequestCallback {
    public:
        explicit Callback(CLIProxyManager& owner) : _owner(owner) {}
        ~Callback() override;
        bool execute(DWUrlCredentialsManager& manager, const std::string& url,
                     const std::string& rejectedUser, const std::string& rejectedPassword) override;

    private:
        CLIProxyManager& _owner;
    };

    // Neither is owned. Without a lookup the proxy setting is the current user's Internet
    // settings, read by CliLib::RegistryManager.
    CLIProxyManager(CLIConfig& configuration, CLIGlobalData& globalData,
                    const ProxyLookup& lookup = ProxyLookup());
    ~CLIProxyManager() override;

    std::string getProxyServer();
    // True when the proxy server text changed.
    bool refreshProxyServer();

    // Store or remove credentials and persist the database.
    void set(const std::string& url, const std::string& user, const std::string& password) override;
    void remove(const std::string& url) override;

    // Always false: the credentials come later through the prompt, so the attempt that asked
    // fails and the next one finds them.
    bool requestCredentials(const std::string& url);
    // The event a new request sets, to wake the thread that asks the user (null: none). Not
    // owned; removed before it goes.
    void setRequestEvent(DWEvent event);
    // The lower-cased URL of the pending request, empty when none is pending.
    std::string getRequestedCredentialsUrl();
    // Whether the prompt for this URL is pending (any letter case).
    bool isRequestPending(const std::string& url) override;

    // The user's answer to the prompt, with credentials or cancelled.
    void updateCredentials(const std::string& url, const std::string& user,
                           const std::string& password);
    void failCredentialsUpdate(const std::string& url);

    // Stored text to user name and password: the Base64 of a protected blob or, from older state
    // files, of the plain bytes. The split is at the first ":", so a password may hold colons.
    // False for a blob that does not unprotect (damaged, or made under another key).
    static bool decodeCredentials(const std::string& stored, std::string& user,
                                  std::string& password);
    // The stored form of the credentials; false (and empty) when they could not be protected.
    static bool encodeCredentials(const std::string& user, const std::string& password,
                                  std::string& stored);

    int32_t getAnswerCount();

private:
    static bool _decode(const std::string& stored, std::string& user, std::string& password,
                        bool& wasProtected);
    void _populateData();
    void _populateFromLegacyHeader();
    void _persistData();
    void _forgetUndecoded(const std::string& url);
    void _updateCredentialsHelper(const std::string& url, const std::string* user,
                                  const std::string* password);

    std::string _proxyServer;
    int32_t _answerCount = 0;
    std::string _requestedUrl;
    DWEvent _requestEvent = nullptr;
    CLIConfig& _configuration;
    CLIGlobalData& _globalData;
    ProxyLookup _lookup;
    // Stored key to stored value of the protected entries that did not unprotect; written back
    // unchanged until set or remove replaces them.
    std::map<std::string, std::string> _undecoded;
    DWSimpleLockable<std::recursive_mutex> _lock;
};
