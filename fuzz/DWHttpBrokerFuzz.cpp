// What origins and proxies answer the broker is outside input: redirects, 407s, NTLM challenges,
// CONNECT and SOCKS replies over a scripted loopback server must end the exchange (complete or
// failed) without a crash, and a complete one holds a response.
//
// Input: one byte of flags (bits 0-1: the way: direct, plain proxy, CONNECT tunnel to an https
// origin, SOCKS 4; 4: redirects followed; 8: credentials stored for the proxy; 16: a PUT with a
// body; 32: a second request on the same broker), then the replies separated by "~~~\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWUrlCredentialsManager.h"
#include "FuzzScriptedServer.h"

namespace {

struct World {
    World() { DWLog::s_channelConfig.setFilterFromString("*,FATAL+"); }
    FuzzScriptedServer server;
};

void exchange(DWHttpBroker& broker, const std::string& url, const std::string& proxy, bool post) {
    auto request = std::make_unique<DWHttpRequest>();
    using R = DWHttpRequest;
    if (!request->setCommonAttributes(url, post ? R::HttpMethod::PUT : R::HttpMethod::GET,
                                      "FuzzAgent/1", R::HttpVersion::V1_1))
        abort();
    if (post) request->getBodyText() = "name=value";
    if (!broker.send(url, proxy, std::move(request))) return;
    // The server answers at once on loopback: an exchange that waits longer waits for bytes
    // the script does not hold (a body longer than sent), and ends here.
    for (int round = 0; round < 100 && !broker.isFinished(1); ++round) {
    }
    if (broker.isComplete() && !broker.getResponse()) abort();
    if (const DWHttpResponse* response = broker.getResponse()) {
        response->getStatusCode();
        response->getBody();
        response->extractTotalFileSizeFromHeaders();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    world.server.script(
        FuzzScriptedServer::split(std::string(reinterpret_cast<const char*>(data + 1), size - 1)));
    const std::string self = world.server.address();
    std::string url = "http://" + self + "/file.bin";
    std::string proxy;
    switch (flags & 3) {
        case 1:
            url = "http://origin.test/file.bin";
            proxy = self;
            break;
        case 2:
            url = "https://origin.test/file.bin";
            proxy = self;
            break;
        case 3:
            proxy = "$" + self;
            break;
    }
    DWUrlCredentialsManager credentials;
    if (flags & 8) credentials.set(self, "fuzzuser", "fuzzpassword");
    DWHttpBroker broker(&credentials, (flags & 4) != 0);
    broker.setSocketTimerInterval(2000000);
    exchange(broker, url, proxy, (flags & 16) != 0);
    if (flags & 32) exchange(broker, url, proxy, false);
    return 0;
}
