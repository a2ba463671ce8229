// The client's cookies for customer origins: taken from Set-Cookie headers of origin responses
// and from the cookie text a page passes with a download, sent back in the Cookie header of
// every origin request.
//
// The rules, narrower than a browser's: a Domain attribute must start with "." and widens the
// cookie by one domain level only (and never to a public suffix); a Path attribute must be a
// prefix of the request path; hosts that are IP addresses (also the short forms "10.1" and
// "1234") neither store nor get cookies; a lookup goes from the host one domain level up.
//
// One CookieCollection per process, owned by the client object and kept in the state file's
// "cookieJar" section: only cookies with a future expiry are saved, their values protected
// (DWProtect). Every collection operation holds its lock, so the download manager, the local
// interface and the housekeeping thread may share it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CLICookie.h"
#include "DWClock.h"
#include "DWJsonDictionary.h"
#include "DWJsonLocking.h"
#include "DWLockable.h"

class CLIConfig;

class CLICookieJar {
public:
    using Cookie = CLICookie;

    class CookieCollection : public DWPersistable, public DWLockable {
    public:
        // configuration may be null (then MaxCookiesPerDomain is 100); not owned. The clock
        // gives "now" for expiry.
        explicit CookieCollection(CLIConfig* configuration, DWClock clock = DWSystemClock());
        ~CookieCollection() override;
        CookieCollection(const CookieCollection&) = delete;
        CookieCollection& operator=(const CookieCollection&) = delete;

        // Stores (non-empty value) or deletes (empty value) one cookie; for a deletion, whether
        // the cookie was held.
        bool setCookie(Cookie& cookie);
        // Copies of the cookies of the host, then of its parent domain; true when any.
        bool getCookies(const std::string& host, std::vector<std::unique_ptr<Cookie>>& cookies);

        void lock() override { m_data.lock(); }
        bool try_lock() override { return m_data.try_lock(); }
        void unlock() override { m_data.unlock(); }

        // Takes ownership. Values stored protected are unprotected; clear values (older files)
        // are kept and protected at the next save.
        void loadJson(DWJsonObject* json) override;
        void clear() override;
        DWJsonObject* getJsonRepresentation() override;
        // Only cookies with a future expiry, their values protected.
        DWJsonObject* getPersistentJson() override;

        // Whole seconds since 1970.
        int64_t nowSec() const { return m_clock() / 1000000; }
        // Cookies held, all domains.
        size_t size();

    private:
        int64_t _maxPerDomain();

        DWJsonLockingData m_data;
        std::unordered_map<std::string, std::list<std::string>> m_keyOrder;
        CLIConfig* m_configuration;
        DWClock m_clock;
        bool m_loggedNoLimit = false;
    };

    // Parses one Set-Cookie value received for (or given with) the URL and stores its cookies;
    // true when every part was accepted. Download requests pass exactPathMatchOnly true.
    static bool setCookies(const std::string& url, CookieCollection& jar, const std::string& header,
                           bool exactPathMatchOnly);
    // setCookies for each value in order; false when any failed (all are processed).
    static bool setCookieHeaders(const std::vector<std::string>& headers, CookieCollection& jar,
                                 const std::string& url);
    // The Cookie header's value for the URL ("name=value; ..."), "" when none applies. Expired
    // cookies met on the way are deleted.
    static std::string getCookies(const std::string& url, CookieCollection& jar);

    // inet_aton's view, which takes "10.1" and "1234" as addresses too.
    static bool isIpAddress(const std::string& host);
    // True for a public suffix ("co.uk", "com"), from Debian's list, or a small built-in one when
    // the file cannot be read. The domain without a leading dot, lower case.
    static bool isPublicSuffix(const std::string& domain);
    // For tests: the list file to read instead of the system's (read again on the next call).
    static void setPublicSuffixListPath(const std::string& path);
};
