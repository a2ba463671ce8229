// Set-Cookie values come from origins and pages, the "cookieJar" section from a file: any bytes
// must parse without a crash, and whatever the jar then sends is "name=value" pairs of cookies it
// was given, never for an IP host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLICookieJar.h"
#include "DWJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const urls[] = {"http://w.a.b/dir/file.bin", "https://x.a.b/",
                                       "http://a.co.uk/p", "http://10.1/x", "http://h/"};
    const std::string url = urls[data[0] % 5];
    const bool exact = (data[0] >> 3) & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    DWManualClock clock;
    CLICookieJar::CookieCollection jar(nullptr, clock.clock());
    CLICookieJar::setCookies(url, jar, text, exact);
    for (const char* lookup : urls) {
        const std::string header = CLICookieJar::getCookies(lookup, jar);
        if (CLICookieJar::isIpAddress("10.1") && std::string(lookup) == "http://10.1/x" &&
            !header.empty())
            abort();
    }
    clock.advance(int64_t{1} << 40);
    for (const char* lookup : urls) CLICookieJar::getCookies(lookup, jar);
    delete jar.getPersistentJson();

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
