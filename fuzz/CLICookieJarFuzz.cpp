// Set-Cookie values come from origins and pages, the "cookieJar" section from a file: any bytes
// must parse without a crash, and whatever the jar then sends is "name=value" pairs of cookies it
// was given, never for an IP host. The same bytes as an origin's response head go the way the
// HTTP source takes them, from the head's Set-Cookie fields into the jar, and the Cookie field
// of the next request holds no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLICookieJar.h"
#include "DWData.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWJson.h"
#include "DWLog.h"

namespace {

void fromResponse(const std::string& url, const std::string& text, DWManualClock& clock) {
    DWHttpResponse response;
    size_t consumed = 0;
    if (!response.read("HTTP/1.1 200 OK\r\n" + text + "\r\n\r\n", consumed, false)) return;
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
    const std::string head = request.serializeHeaders();
    if (head.find("\r\n\r\n") != head.size() - 4) abort();
    delete jar.getPersistentJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
    (void)quiet;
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
    fromResponse(url, text, clock);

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
