// Test support for API requests: the services over real fixtures, and a loopback connection of
// this process, so the caller checks find this process (and this user) at the other end.
#pragma once

#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWNet.h"
#include "TestSupport.h"

namespace APIRequestTestSupport {

// A connected loopback pair: server is the accepted end (the one a request reads from).
class LoopbackPair {
public:
    LoopbackPair() {
        for (int port = 30000 + (getpid() % 5000) * 5; port < 65000 && !server; port += 7) {
            DWNetTcpPort* listener = DWNetTcpPortOpen("127.0.0.1:" + std::to_string(port));
            if (!listener) continue;
            client = DWNetTcpSocketOpen(nullptr, "127.0.0.1:" + std::to_string(port));
            for (int i = 0; i < 200 && client && !server; ++i) {
                server = DWNetTcpPortAccept(listener);
                if (!server) usleep(5000);
            }
            DWNetTcpPortClose(listener);
        }
    }
    ~LoopbackPair() {
        if (server) DWNetTcpSocketClose(server);
        if (client) DWNetTcpSocketClose(client);
    }
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* server = nullptr;
};

// The services a request needs, over fresh fixtures; tests set what else they use.
class Fixture {
public:
    explicit Fixture(const std::string& name = "apirequest")
        : folder(DWTest::makeTempDir(name)),
          configuration("", false),
          sharedData(folder, "data.dat", &configuration),
          globalData(configuration) {
        globalData.setInt64(CLIGlobalData::proxyPort, 9421);
        globalData.setString(CLIGlobalData::webServer, "TestServer");
        files.setClientData(&configuration, &sharedData, &globalData);
        services.sharedData = &sharedData;
        services.globalData = &globalData;
        services.configuration = &configuration;
        services.fileCollection = &files;
        services.installFolder = folder;
        services.clock = [this] { return now; };
    }

    // A request over the head text ("GET /api?... HTTP/1.1\r\nHeader: v\r\n\r\n"), parameters
    // parsed from its request line, on the loopback pair's server end.
    std::unique_ptr<CLIAPIRequest> makeRequest(const std::string& head, int port = 9421) {
        request = DWData();
        request.deserialize(head);
        std::string version, method, path;
        parameters.clear();
        DWParseHTTPMethodLine(request.getStartLine(), parameters, version, method, path);
        response.clear();
        return std::make_unique<CLIAPIRequest>(request, parameters, response, pair.server, port,
                                               services, flashCids);
    }

    std::string folder;
    CLIConfig configuration;
    CLISharedData sharedData;
    CLIGlobalData globalData;
    CLIFileCollection files;
    CLIAPIRequest::Services services;
    LoopbackPair pair;
    DWData request;
    CLIAPIRequest::Parameters parameters;
    std::string response;
    std::set<int32_t> flashCids;
    int64_t now = 1700000000000000;
};

}  // namespace APIRequestTestSupport
