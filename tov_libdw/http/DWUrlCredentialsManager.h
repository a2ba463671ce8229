// DWUrlCredentialsManager: a user name and password per URL (for the HTTP client the URL is the
// proxy's host:port), held in memory, and the request for new ones once a server or proxy has
// refused the stored ones. A derived class installs the callback that obtains them and may keep
// its own store by overriding set and remove.
#pragma once

#include <memory>
#include <string>

#include "DWEnumeration.h"
#include "DWJsonLocking.h"

class DWUrlCredentialsManager {
public:
    class RequestCallback {
    public:
        virtual ~RequestCallback();
        // True when new credentials were obtained and stored with manager.set. Runs under the
        // manager's lock, so it may call the manager on the same thread.
        virtual bool execute(DWUrlCredentialsManager& manager, const std::string& url,
                             const std::string& rejectedUser,
                             const std::string& rejectedPassword) = 0;
    };

    class RequestResult : public DWEnumeration {
    public:
        explicit RequestResult(const std::string& name) : DWEnumeration(name) {}
        static const RequestResult FAIL;                  // "Fail"
        static const RequestResult SUCCESS;               // "Success"
        static const RequestResult CREDENTIALS_MISMATCH;  // "Credentials mismatch"
    };

    DWUrlCredentialsManager();
    virtual ~DWUrlCredentialsManager();
    DWUrlCredentialsManager(const DWUrlCredentialsManager&) = delete;
    DWUrlCredentialsManager& operator=(const DWUrlCredentialsManager&) = delete;

    // Replaces (and deletes) a callback already installed.
    void setRequestCallback(std::unique_ptr<RequestCallback> callback);

    // URLs are keys folded to lower case (ASCII letters only), nothing else is normalised.
    bool get(const std::string& url, std::string& user, std::string& password);
    virtual void set(const std::string& url, const std::string& user, const std::string& password);
    virtual void remove(const std::string& url);

    // Called after user and password were refused for the URL. "Credentials mismatch" when newer
    // credentials are stored already (the caller reads them again); otherwise the refused entry
    // goes and the callback decides between "Success" and "Fail".
    const RequestResult& requestNew(const std::string& url, const std::string& user,
                                    const std::string& password);
    // The stored credentials, or new ones through the callback.
    bool getOrRequest(const std::string& url, std::string& user, std::string& password);
    // True while a request for the URL that failed for now will still be answered (a callback
    // that asks the user on another thread); the caller may wait for the answer and read again.
    virtual bool isRequestPending(const std::string& url);

protected:
    DWJsonLockingData m_data;
    std::unique_ptr<RequestCallback> m_callback;
};
