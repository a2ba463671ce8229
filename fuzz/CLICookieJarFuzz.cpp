// Set-Cookie values come from origins and pages, the "cookieJar" section from a file: any bytes
// must parse without a crash, and whatever the jar then sends is "name=value" pairs of cookies it
// was given, never for an IP host. The same bytes as an origin's response head go the way the
// HTTP source takes them, from the head's Set-Cookie fields into the jar, and the Cookie field
// of the next request holds no line break. Further Set-Cookie values (after 0x1e, each with a
// URL byte of its own) fill the same jar, which then goes through its stored section and back;
// the last of them may instead be the public suffix list the Domain check reads. A value whose
// URL byte has bit 4 set names its own URL first ("url\nvalue"); bits 5 and 6 of the first
// byte give the jar a per-domain limit of 2 or 0, bit 7 the head its own status line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "DWData.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWPersistentData.h"
#include "FuzzProcess.h"

#include <unistd.h>

namespace {

void fromResponse(const std::string& url, const std::string& text, bool statusLine,
                  DWManualClock& clock) {
    DWHttpResponse response;
    size_t consumed = 0;
    const std::string head = (statusLine ? "" : "HTTP/1.1 200 OK\r\n") + text + "\r\n\r\n";
    if (!response.read(head, consumed, false)) return;
    std::vector<std::string> values;
    response.getHeaders().getHeaderValues(values, "Set-Cookie");
    CLICookieJar::CookieCollection jar(nullptr, clock.clock());
    CLICookieJar::setCookieHeaders(values, jar, url);
    const std::string cookie = CLICookieJar::getCookies(url, jar);
    if (cookie.find_first_of("\r\n") != std::string::npos) abort();
    DWHttpRequest request;
    using R = DWHttpRequest;
    if (!request.setCommonAttributes(url, R::HttpMethod::GET, "FuzzAgent/1", R::HttpVersion::V1_1))
        return;
    if (!cookie.empty()) request.setHeader(R::Header::COOKIE.toString(), cookie);
    const std::string sent = request.serializeHeaders();
    if (sent.find("\r\n\r\n") != sent.size() - 4) abort();
    delete jar.getPersistentJson();
}

const char* const urls[] = {"http://w.a.b/dir/file.bin", "https://x.a.b/", "http://a.co.uk/p",
                            "http://10.1/x", "http://h/"};

// Cookies are never sent to an IP host, whatever the jar holds.
void lookups(CLICookieJar::CookieCollection& jar) {
    for (const char* lookup : urls) {
        const std::string header = CLICookieJar::getCookies(lookup, jar);
        if (CLICookieJar::isIpAddress("10.1") && std::string(lookup) == "http://10.1/x" &&
            !header.empty())
            abort();
    }
}

std::vector<std::string> chunks(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (out.size() < 8) {
        const size_t end = text.find('\x1e', from);
        out.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out;
}

// Each input reads the list it names, or the built-in one: one input's list never decides
// another's Domain check.
void useSuffixList(const std::string* list) {
    static const std::string path = "/tmp/cookie-fuzz-" + std::to_string(getpid()) + ".dat";
    if (!list) {
        CLICookieJar::setPublicSuffixListPath(path + ".none");
        return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *list;
    CLICookieJar::setPublicSuffixListPath(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzLogEverything();
    const std::string& home = fuzzOwnDataHome();
    if (size == 0) return 0;
    const std::string url = urls[data[0] % 5];
    const bool exact = (data[0] >> 3) & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> sets = chunks(text);
    const bool ownList = (data[0] >> 4) & 1 && sets.size() > 1;
    useSuffixList(ownList ? &sets.back() : nullptr);
    if (ownList) sets.pop_back();

    static CLIConfig two("MaxCookiesPerDomain=2\n", false);
    static CLIConfig none("MaxCookiesPerDomain=0\n", false);
    CLIConfig* limit = (data[0] >> 5) & 1 ? &two : (data[0] >> 6) & 1 ? &none : nullptr;

    DWManualClock clock;
    CLICookieJar::CookieCollection jar(limit, clock.clock());
    CLICookieJar::setCookies(url, jar, sets[0], exact);
    // Several values: the jar is kept as the agent keeps it, a full save after the first and a
    // change record after the rest.
    const std::string statePath = home + "/cookie-state.json";
    std::unique_ptr<DWPersistentData> store;
    if (sets.size() > 1) {
        std::remove(statePath.c_str());
        store = std::make_unique<DWPersistentData>(
            DWPersistentData::PersistableMap{{"cookieJar", &jar}}, statePath);
        store->saveFull();
    }
    for (size_t i = 1; i < sets.size(); ++i) {
        if (sets[i].empty()) continue;
        const uint8_t pick = static_cast<uint8_t>(sets[i][0]);
        std::string value = sets[i].substr(1);
        std::string own = urls[pick % 5];
        const size_t newline = value.find('\n');
        if ((pick >> 4) & 1 && newline != std::string::npos) {
            own = value.substr(0, newline);
            value.erase(0, newline + 1);
        }
        CLICookieJar::setCookies(own, jar, value, (pick >> 3) & 1);
        // What the jar was given from Set-Cookie values alone: no line break to send.
        const std::string cookie = CLICookieJar::getCookies(own, jar);
        if (cookie.find_first_of("\r\n") != std::string::npos) abort();
        DWHttpRequest request;
        using R = DWHttpRequest;
        if (request.setCommonAttributes(own, R::HttpMethod::GET, "FuzzAgent/1",
                                        R::HttpVersion::V1_1)) {
            if (!cookie.empty()) request.setHeader(R::Header::COOKIE.toString(), cookie);
            request.serializeHeaders();
        }
    }
    lookups(jar);

    // What a store reads back is what the jar saved: no cookie is lost or changed on the way.
    if (store) {
        if (!store->saveChanges()) abort();
        CLICookieJar::CookieCollection reread(nullptr, clock.clock());
        DWPersistentData reader(DWPersistentData::PersistableMap{{"cookieJar", &reread}},
                                statePath);
        reader.jsonImport();
        std::unique_ptr<DWJsonObject> saved(jar.getPersistentJson());
        std::unique_ptr<DWJsonObject> loaded(reread.getPersistentJson());
        if (!saved->equals(loaded.get())) abort();
        lookups(reread);
    }

    // The stored section, written and read back into a jar of its own.
    if (DWJsonObject* stored = jar.getPersistentJson()) {
        std::string saved;
        stored->serializeTo(saved, -1);
        delete stored;
        uint32_t at = 0;
        std::string problem;
        auto* reread = new DWJsonObject(saved, at, problem);
        if (problem.empty()) {
            CLICookieJar::CookieCollection copy(nullptr, clock.clock());
            copy.loadJson(reread);
            lookups(copy);
        } else {
            delete reread;
        }
    }
    clock.advance(int64_t{1} << 40);
    lookups(jar);
    delete jar.getPersistentJson();
    fromResponse(url, text, (data[0] >> 7) & 1, clock);

    // The same bytes as a stored section.
    uint32_t offset = 0;
    std::string error;
    auto* json = new DWJsonObject(text, offset, error);
    if (!error.empty()) {
        delete json;
        return 0;
    }
    jar.loadJson(json);
    for (const char* lookup : urls) CLICookieJar::getCookies(lookup, jar);
    delete jar.getPersistentJson();
    return 0;
}
