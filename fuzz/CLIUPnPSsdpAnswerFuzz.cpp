// An SSDP answer comes from anyone on the LAN: it must never crash the search, and only an answer
// from the gateway's address with a valid Location moves the attempt on to the description,
// with exactly the two description requests for that URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIUPnPRequest.h"
#include "DWNet.h"

struct CLIUPnPRequestProbe {
    static void answer(CLIUPnPRequest& r, const std::string& datagram, const std::string& from) {
        r._onDatagram(datagram, from);
    }
    static const std::string& descriptionUrl(const CLIUPnPRequest& r) { return r.m_descriptionUrl; }
    static size_t queued(const CLIUPnPRequest& r) { return r.m_descriptionRequests.size(); }
    static const std::string& firstQueued(const CLIUPnPRequest& r) {
        return r.m_descriptionRequests.front();
    }
};
using Probe = CLIUPnPRequestProbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLIConfig config("", false);
    static CLIGlobalData global(config);
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the sender (the gateway or a stranger) and whether the rest is the
    // whole datagram or the Location value of an answer.
    const uint8_t pick = size > 0 ? data[0] : 0;
    const bool fromGateway = (pick & 1) == 0;
    const std::string rest = size > 0 ? input.substr(1) : input;
    const std::string datagram =
        (pick & 2) ? "HTTP/1.1 200 OK\r\nST:upnp:rootdevice\r\nLOCATION: " + rest + "\r\n\r\n"
                   : rest;
    CLIUPnPRequest request(&global, "10.0.0.2", "10.0.0.1", 4500);
    Probe::answer(request, datagram, fromGateway ? "10.0.0.1:1900" : "10.0.0.9:1900");
    const std::string& url = Probe::descriptionUrl(request);
    if (!fromGateway && !url.empty()) abort();
    if (url.empty()) {
        if (Probe::queued(request) != 0) abort();
        return 0;
    }
    if (!DWNetIsValidUrl(url) || Probe::queued(request) != 2) abort();
    if (Probe::firstQueued(request).rfind("GET ", 0) != 0) abort();
    return 0;
}
