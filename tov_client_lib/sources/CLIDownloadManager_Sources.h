// What the download engine asks of its TCP sources: the HTTP source of a file's URL (its final
// class is CLIHttpSource, made by CLIHttpSource::create) and the DWP source of a peer (its final
// class is CLIDwpSource). The factory builds them; the engine drives them as Peers.
#pragma once

#include "CLIDownloadManager_TCPSource.h"
#include "CLIDownloadVocabulary.h"
#include "DWEnumeration.h"

class CLIDownloadManager::HTTPSource : public CLIDownloadManager::TCPSource {
public:
    using TCPSource::TCPSource;

    class ProxyAuthenticationState : public DWEnumeration {
    public:
        static const ProxyAuthenticationState RESET;

    private:
        explicit ProxyAuthenticationState(const std::string& name) : DWEnumeration(name) {}
    };

    class ProxyAuthorizationResponseResult : public DWEnumeration {
    public:
        static const ProxyAuthorizationResponseResult RECONNECT;
        static const ProxyAuthorizationResponseResult RESEND;
        static const ProxyAuthorizationResponseResult ERROR;

    private:
        explicit ProxyAuthorizationResponseResult(const std::string& name) : DWEnumeration(name) {}
    };

    // The outcome of the last update pass; update() returns true when it is anything but Ok.
    virtual const HttpUpdateResult& getUpdateResult() const = 0;
    // The next update ends the source with "Connection force close"; its connection is then
    // closed, not pooled.
    virtual void forceClose() = 0;
};

class CLIDownloadManager::DWPSource : public CLIDownloadManager::TCPSource {
public:
    using TCPSource::TCPSource;

    // The destructor then parks the connection in the persistent connection pool.
    virtual void setForReuse() = 0;
};
