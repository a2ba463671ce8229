// The cookie store and its "cookieJar" section:
//   { domain: { cookie key: { "name": ..., "value": ..., "domain": ..., ... } } }
// A domain is the host a cookie came from, or "." and the domain it was widened to.
#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "DWLog.h"
#include "DWProtect.h"

namespace {
const auto& CH = DWLogCh::CLI_COOKIE_JAR;
using Collection = CLICookieJar::CookieCollection;
using Cookie = CLICookieJar::Cookie;
constexpr int64_t S_DEFAULT_MAX_PER_DOMAIN = 100;

// A missing member and one that isn't a string both give "", so an oddly shaped state file is
// tolerated.
std::string _member(const DWJsonObject& cookie, const std::string& name) {
    const auto* text = dynamic_cast<const DWJsonString*>(cookie.get(name));
    return text ? text->getValue() : std::string();
}

// Returns 0 for a missing or non-numeric expiry, which callers read as "no expiry".
int64_t _expires(const DWJsonObject& cookie) {
    const auto* number = dynamic_cast<const DWJsonNumber*>(cookie.get(Cookie::S_EXPIRES.getName()));
    return number ? DWJsonToInt64(number->getValue()) : 0;
}

// The key of a stored cookie object, from its own name, domain and path.
std::string _keyOf(const DWJsonObject& object) {
    // Works on a clone, so the caller's object stays untouched and its own.
    Cookie cookie(static_cast<DWJsonObject*>(object.clone()));
    return cookie.getKey();
}
}  // namespace

Collection::CookieCollection(CLIConfig* configuration, DWClock clock)
    : m_configuration(configuration), m_clock(std::move(clock)) {
    // nowSec calls the clock without a check, so an empty one is replaced here.
    if (!m_clock) m_clock = DWSystemClock();
}

Collection::~CookieCollection() = default;

// 0 or less would evict from a domain that holds nothing: it stores no cookie at all.
int64_t Collection::_maxPerDomain() {
    // Read anew for each cookie stored, so a changed setting applies from the next one.
    const int64_t limit = m_configuration ? m_configuration->calc64(CLIConfig::MaxCookiesPerDomain)
                                          : S_DEFAULT_MAX_PER_DOMAIN;
    // The flag limits the warning to one per collection. It needs no lock of its own, as setCookie
    // calls this with the collection locked.
    if (limit <= 0 && !m_loggedNoLimit) {
        m_loggedNoLimit = true;
        DW_LOG_WARN(
            CH, "MaxCookiesPerDomain is " + std::to_string(limit) + ", no cookies will be stored.");
    }
    return limit;
}

bool Collection::setCookie(Cookie& cookie) {
    DWAutoLock guard(m_data);
    DWJsonObject* data = m_data.getJsonObject();
    const std::string key = cookie.getKey();
    const std::string domain = cookie.getString(Cookie::S_DOMAIN);
    const std::string name = cookie.getString(Cookie::S_NAME);
    auto* domainObject = dynamic_cast<DWJsonObject*>(data->get(domain));
    // m_keyOrder mirrors the JSON data: for each domain, its cookie keys with the least recently
    // set first. Both must change together, since eviction and size() rely on the lists. The []
    // creates an empty list for a new domain, which the paths that store nothing have to erase
    // again.
    std::list<std::string>& order = m_keyOrder[domain];

    if (!cookie.getString(Cookie::S_VALUE).empty()) {
        const int64_t limit = _maxPerDomain();
        if (limit <= 0) {
            if (order.empty()) m_keyOrder.erase(domain);
            return false;
        }
        if (!domainObject) {
            domainObject = new DWJsonObject();
            data->replace(domain, domainObject);
        }
        // A loop, because the list can be over the limit by more than one: loadJson applies no
        // limit, and the setting may have been lowered. With a limit of 100 and 103 held, four go,
        // leaving 99 and room for the new one.
        while (static_cast<int64_t>(order.size()) >= limit) {
            DW_LOG_WARN(CH, "Max cookies per domain limit hit for '" + domain + "', limit: " +
                                std::to_string(limit) + ", removing least recently set cookie.");
            // The key must be read from the list before pop_front destroys it.
            domainObject->remove(order.front());
            order.pop_front();
        }
        // Taken out here and appended below, so setting a cookie again makes it the newest and its
        // key isn't listed twice.
        if (domainObject->contains(key)) order.remove(key);
        DW_LOG_TRACE(CH, "Setting cookie '" + domain + ";" + name + "'");
        DWJsonObject* copy = nullptr;
        {
            // The jar keeps its own clone, as the caller goes on using its object: setCookies
            // clears the same one for the next cookie.
            DWAutoLock cookieGuard(*cookie.getData());
            copy = static_cast<DWJsonObject*>(cookie.getData()->getJsonObject()->clone());
        }
        domainObject->replace(key, copy);
        order.push_back(key);
        return true;
    }

    bool held = false;
    if (domainObject && domainObject->contains(key)) {
        domainObject->remove(key);
        order.remove(key);
        held = true;
    }
    // Domains without cookies are not kept. domainObject must not be used after this line.
    if (domainObject && domainObject->empty()) data->remove(domain);
    // Also drops the list that [] made above for a domain the jar never held. The reference
    // "order" is invalid from here on.
    if (!data->contains(domain)) m_keyOrder.erase(domain);
    return held;
}

bool Collection::getCookies(const std::string& host,
                            std::vector<std::unique_ptr<Cookie>>& cookies) {
    DWAutoLock guard(m_data);
    const DWJsonObject* data = m_data.getJsonObject();
    bool found = false;
    std::string d = host;
    for (;;) {
        DW_LOG_TRACE(CH, "Looking for cookies for '" + d + "'");
        if (const auto* domainObject = dynamic_cast<const DWJsonObject*>(data->get(d))) {
            for (const auto& member : *domainObject) {
                const auto* object = dynamic_cast<const DWJsonObject*>(member.second);
                if (!object) continue;
                // Clones, so the caller can use and change them after the lock is released.
                cookies.push_back(
                    std::make_unique<Cookie>(static_cast<DWJsonObject*>(object->clone())));
                found = true;
            }
        }
        // "shop.example.com" is followed by ".example.com", whose leading dot ends the loop.
        // "example.com" has a single dot and "localhost" none, so neither goes further and ".com"
        // is never looked up.
        const size_t firstDot = d.find('.');
        if (d.empty() || d[0] == '.' || firstDot == std::string::npos || firstDot == d.rfind('.'))
            break;
        d = d.substr(firstDot);
    }
    return found;
}

size_t Collection::size() {
    DWAutoLock guard(m_data);
    size_t count = 0;
    for (const auto& domain : m_keyOrder) count += domain.second.size();
    return count;
}

// ---- persistence ------------------------------------------------------------------------------

void Collection::loadJson(DWJsonObject* json) {
    // Owned from the start, so every way out frees it.
    std::unique_ptr<DWJsonObject> owned(json);
    if (!owned) {
        DW_LOG_WARN(CH, "Asked to load NULL Json object, returning.");
        return;
    }
    DWAutoLock guard(m_data);
    // clear() locks m_data again while the guard holds it, so this relies on the lock being
    // re-entrant.
    clear();
    DWJsonObject* data = m_data.getJsonObject();
    for (const auto& domainMember : *owned) {
        const auto* domainObject = dynamic_cast<const DWJsonObject*>(domainMember.second);
        if (!domainObject) continue;
        auto* kept = new DWJsonObject();
        // The section records no order of setting, so after a load the members' reading order
        // decides which cookie is evicted first.
        std::list<std::string>& order = m_keyOrder[domainMember.first];
        for (const auto& cookieMember : *domainObject) {
            const auto* stored = dynamic_cast<const DWJsonObject*>(cookieMember.second);
            if (!stored) continue;
            auto* object = static_cast<DWJsonObject*>(stored->clone());
            const std::string value = _member(*object, Cookie::S_VALUE.getName());
            if (DWIsProtectedText(value)) {
                std::string clear;
                if (!DWUnprotectData(value, clear)) {
                    DW_LOG_WARN(CH, "Dropping stored cookie '" +
                                        _member(*object, Cookie::S_NAME.getName()) + "' of '" +
                                        domainMember.first +
                                        "': its value could not be unprotected");
                    // Not yet handed to "kept", so it has to be freed here.
                    delete object;
                    continue;
                }
                object->replace(Cookie::S_VALUE.getName(), new DWJsonString(clear));
            }
            // Worked out afresh instead of taking the stored member name, so a later setCookie for
            // the same cookie finds this entry.
            const std::string key = _keyOf(*object);
            order.push_back(key);
            kept->replace(key, object);
        }
        // Nothing usable was left for the domain: the list made above goes too, keeping m_keyOrder
        // in step with the data.
        if (kept->empty()) {
            delete kept;
            m_keyOrder.erase(domainMember.first);
            continue;
        }
        data->replace(domainMember.first, kept);
    }
}

void Collection::clear() {
    DWAutoLock guard(m_data);
    m_data.clear();
    m_keyOrder.clear();
}

DWJsonObject* Collection::getJsonRepresentation() {
    DWAutoLock guard(m_data);
    return static_cast<DWJsonObject*>(m_data.getJsonObject()->clone());
}

// A value that cannot be protected is not saved: a cookie is a login, never kept in clear.
DWJsonObject* Collection::getPersistentJson() {
    // Works on a snapshot, so the lock isn't held while values are being protected.
    std::unique_ptr<DWJsonObject> copy(getJsonRepresentation());
    const int64_t now = nowSec();
    auto* out = new DWJsonObject();
    for (const auto& domainMember : *copy) {
        const auto* domainObject = dynamic_cast<const DWJsonObject*>(domainMember.second);
        if (!domainObject) continue;
        auto* kept = new DWJsonObject();
        for (const auto& cookieMember : *domainObject) {
            const auto* cookie = dynamic_cast<const DWJsonObject*>(cookieMember.second);
            if (!cookie) continue;
            const int64_t expires = _expires(*cookie);
            // Leaves out cookies without an expiry, which last only as long as the process, and
            // those already expired.
            if (expires == 0 || expires < now) continue;
            std::string blob;
            if (!DWProtectData(_member(*cookie, Cookie::S_VALUE.getName()), blob)) {
                DW_LOG_WARN(CH, "Not saving cookie '" + _member(*cookie, Cookie::S_NAME.getName()) +
                                    "' of '" + domainMember.first +
                                    "': its value could not be protected");
                continue;
            }
            // The member name can be kept as it is, since the key doesn't depend on the value
            // replaced here.
            auto* saved = static_cast<DWJsonObject*>(cookie->clone());
            saved->replace(Cookie::S_VALUE.getName(), new DWJsonString(blob));
            kept->replace(cookieMember.first, saved);
        }
        if (kept->empty())
            delete kept;
        else
            out->replace(domainMember.first, kept);
    }
    // The caller owns the result, an empty object when no cookie qualifies.
    return out;
}
