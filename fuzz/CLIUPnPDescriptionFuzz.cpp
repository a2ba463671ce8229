// A device description comes from the LAN: the control-path search must never crash or read
// past the text, a path it finds is text of the description (up to the next tag), and the
// port-mapping requests built from it are the POST and the M-POST for that path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIUPnPRequest.h"
#include "DWStrUtils.h"

struct CLIUPnPRequestProbe {
    static void describe(CLIUPnPRequest& r, const std::string& url, const std::string& body) {
        r.m_descriptionUrl = url;
        r._onDescription(body);
    }
    static const std::string& controlUrl(const CLIUPnPRequest& r) { return r.m_controlUrl; }
    static size_t queued(const CLIUPnPRequest& r) { return r.m_portMappingRequests.size(); }
};
using Probe = CLIUPnPRequestProbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLIConfig config("", false);
    static CLIGlobalData global(config);
    static const std::set<std::string> reasons = {"can't find <serviceType>",
                                                  "can't find <service>", "can't find <controlURL>",
                                                  "can't find </controlURL>"};
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Random bytes seldom hold the service type: the input is also tried inside it.
    for (const std::string& body :
         {input,
          "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
          "</serviceType>" +
              input}) {
        std::string path, reason;
        const bool found = CLIUPnPRequest::findControlPath(body, path, reason);
        if (found) {
            if (path.find('<') != std::string::npos || body.find(path + "<") == std::string::npos)
                abort();
            if (DWToLower(body).find("wanipconnection:1</servicetype>") == std::string::npos)
                abort();
        } else if (!reasons.count(reason)) {
            abort();
        }
        CLIUPnPRequest request(&global, "10.0.0.2", "10.0.0.1", 4500);
        Probe::describe(request, "http://10.0.0.1:5431/rootDesc.xml", body);
        if (found != !Probe::controlUrl(request).empty()) abort();
        if (found && (Probe::controlUrl(request) != "http://10.0.0.1:5431" + path ||
                      Probe::queued(request) != 2))
            abort();
    }
    return 0;
}
