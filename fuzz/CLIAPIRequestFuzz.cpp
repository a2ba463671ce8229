// Any web page can make the browser send an API request: query strings, headers and wrapper
// values of every form must give a whole response whose body is JSON (wrapped only by a callback
// name) or a plain error, or leave the request pending, without a crash. Up to eight requests
// (after 0x1e, each with a port byte of its own) come one after another, as from one page, so a
// call may act on what an earlier one made. Past the port, the byte picks the agent's state:
// bit 2 a configuration that turns the optional functions off and customer origins on, bit 3
// an accepted EULA, bit 4 a connection to the control node.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLITestEscapeHatch.h"
#include "CLIValidDomains.h"
#include "DWData.h"
#include "DWJson.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "FuzzProcess.h"

namespace {

struct World {
    World()
        : logs((fuzzLogEverything(), fuzzOwnDataHome(), true)),
          configuration("AllowApiParamBadFormat=false\n", false),
          restricted(
              "AllowApiParamBadFormat=true\nCustomerOriginEnable=true\n"
              "DisableDeleteFile=true\nDisableDeleteFileEx=true\nDisableServeFile=true\n"
              "DisableMaxSpeed=true\nDisableGetPerformanceAttributes=true\n"
              "DisableControlFunctions=true\nDisableConnectivityReports=true\n"
              "EnableLegacyChallengeResponse=true\nDefaultInstallationCustCode=0\n",
              false),
          sharedData("/tmp", "fuzz-api.dat", &configuration),
          globalData(configuration) {
        globalData.setInt64(CLIGlobalData::proxyPort, 9421);
        globalData.setString(CLIGlobalData::webServer, "Fuzz");
        globalData.setAuthorizedDomains(5, {"example.org"});
        globalData.setLastDomainAuthTime(5, 1700000000000000);
        globalData.setValidDomains(5, {"example.org"});
        globalData.setString(CLIGlobalData::guid, "0123456789abcdef0123456789abcdef");
        files.setClientData(&configuration, &sharedData, &globalData);
        files.addFile("", "http://cdn.example.org/a.bin", 0, 0, false, false, 5);
        // A record the customer owns, which the calls on a customer's download find.
        files.addFile("", "http://cdn.example.org/a.bin", 5, 0, false, false, 0);
        services.sharedData = &sharedData;
        services.globalData = &globalData;
        services.configuration = &configuration;
        services.fileCollection = &files;
        services.cookieJar = &cookieJar;
        services.downloadRequests = &downloadRequests;
        services.validDomains = &validDomains;
        services.localKey = "fuzzkey";
        // The connectivity report goes to the install folder: one of the target's own, inside
        // its data folder, which goes at exit.
        const std::string folder = fuzzOwnDataHome() + "/install";
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) abort();
        services.installFolder = folder;
        services.clock = [] { return int64_t(1700000000000000); };
        // A real local connection: the functions that check the caller's user find this
        // process's own, as for a call from the user's browser.
        port = DWNetTcpPortOpen("127.0.0.1:0");
        if (!port) abort();
        client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
        for (int i = 0; i < 10000 && client && !caller; ++i) {
            caller = DWNetTcpPortAccept(port);
            if (!caller) usleep(1000);
        }
        if (!caller) abort();
    }
    bool logs;
    // The agent's built-in identity, which the attribute replies read.
    CLITest::TestEscapeHatch hatch;
    CLIConfig configuration;
    CLIConfig restricted;
    CLISharedData sharedData;
    CLIGlobalData globalData;
    CLIFileCollection files;
    CLICookieJar::CookieCollection cookieJar{nullptr, [] { return int64_t(1700000000000000); }};
    CLIAPIDownloadRequestCollection downloadRequests;
    // Its checks go to the content host through the real broker; none answers here.
    CLIValidDomains validDomains{&configuration, &globalData, nullptr,
                                 [] { return int64_t(1700000000000000); }};
    CLIAPIRequest::Services services;
    std::set<int32_t> flashCids;
    DWNetTcpPort* port = nullptr;
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* caller = nullptr;
};

// Splits at the first NUL: query, headers, wrapper.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out(3);
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = i == 2 ? std::string::npos : text.find('\0', from);
        out[i] = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out;
}

// The plug-in's policy file, the one answer of its side port that is no JSON.
void checkResponse(const std::string& response, bool wrapped, bool policyFile) {
    const size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos || response.compare(0, 9, "HTTP/1.1 ") != 0) abort();
    const std::string body = response.substr(headEnd + 4);
    if (response.compare(0, 12, "HTTP/1.1 400") == 0) return;  // serveFile's plain errors
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (response.find(length) == std::string::npos) abort();
    if (policyFile) return;
    std::string json = body;
    if (wrapped && json.compare(0, 4, "/**/") == 0) {
        const size_t open = json.find('(');
        const size_t close = json.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) abort();
        json = json.substr(open + 1, close - open - 1);
    } else if (json.compare(0, 4, "/**/") == 0) {
        abort();
    }
    DWJsonData* parsed = DWJsonData::parse(json);
    if (!parsed || !DWJsonCast<DWJsonObject>(parsed)) abort();
    delete parsed;
}

void runRequest(World& world, uint8_t portByte, const std::string& text) {
    const int port = 9421 + portByte % 3;
    world.services.configuration = (portByte >> 2) & 1 ? &world.restricted : &world.configuration;
    world.globalData.setBool(CLIGlobalData::eulaAccepted, (portByte >> 3) & 1);
    world.globalData.setBool(CLIGlobalData::connectedToCn, (portByte >> 4) & 1);
    const std::vector<std::string> parts = pieces(text);
    std::string query = parts[0];
    if (!parts[2].empty()) query += "&wrapper=" + DWUrlEncode(parts[2]);
    DWData head;
    if (head.deserialize("GET /api?" + query + " HTTP/1.1\r\n" + parts[1] + "\r\n\r\n") == 0)
        head = DWData("GET /api?" + query + " HTTP/1.1");
    CLIAPIRequest::Parameters parameters;
    std::string version, method, path;
    if (!DWParseHTTPMethodLine(head.getStartLine(), parameters, version, method, path)) return;
    std::string response;
    CLIAPIRequest request(head, parameters, response, world.caller, port, world.services,
                          world.flashCids);
    for (int i = 0; i < 2 && !request.isResponseReady(); ++i) request.update();
    const auto function = parameters.find("function");
    const bool policyFile = port == 9422 && function != parameters.end() &&
                            function->second.size() == 1 &&
                            function->second.front() == "flashGetPolicyFile";
    if (request.isResponseReady())
        checkResponse(response, parameters.count("wrapper") != 0, policyFile);
    // Messages the request posted go nowhere here.
    std::string message;
    while (world.sharedData.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, message)) {
    }
    for (const std::string* queue :
         {&CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, &CLISharedData::S_GUI_MANAGER_QUEUE,
          &CLISharedData::S_BRAIN_QUEUE}) {
        while (world.sharedData.queuePopFront(*queue, message)) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    uint8_t portByte = data[0];
    size_t from = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t end = text.find('\x1e', from);
        runRequest(world, portByte, text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos || end + 1 >= text.size()) break;
        portByte = static_cast<uint8_t>(text[end + 1]);
        from = end + 2;
    }
    return 0;
}
