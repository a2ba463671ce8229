// A fixture for the handlers of the client, prompt and URL-set functions: the services of a local
// interface over real objects (queues, global data, file records, stored download requests, the
// main thread's manager), and one call of a handler on a request built from a query text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "APIRequestTestSupport.h"
#include "CLIAPIDownloadRequest.h"
#include "CLIAPIRequest.h"
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGUIManager.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

class CLIAPIRequestHandlerTest : public ::testing::Test {
protected:
    using Handler = void (CLIAPIRequest::*)(CLIAPIRequest::ApiCallContext&);

    explicit CLIAPIRequestHandlerTest(const std::string& iniText = "")
        : m_folder(DWTest::makeTempDir("api")),
          m_config(iniText, false),
          m_sharedData(m_folder, "data.dat", &m_config),
          m_globalData(m_config),
          m_proxyManager(m_config, m_globalData, [] { return std::string(); }),
          m_brain(&m_sharedData, &m_globalData, &m_config, nullptr, &m_files, &m_proxyManager),
          m_guiManager(&m_sharedData, &m_globalData, &m_brain, &m_files, &m_proxyManager) {
        m_hatch.installFolder = m_folder;
        m_files.setClientData(&m_config, &m_sharedData, &m_globalData);
        m_globalData.setString(CLIGlobalData::installPath, m_folder);
        m_services.sharedData = &m_sharedData;
        m_services.globalData = &m_globalData;
        m_services.configuration = &m_config;
        m_services.fileCollection = &m_files;
        m_services.brain = &m_brain;
        m_services.downloadRequests = &m_requests;
        m_services.guiManager = &m_guiManager;
        m_services.installFolder = m_folder;
        m_services.clock = m_clock.clock();
    }

    void SetUp() override {
        DWLog::s_channelConfig.setFilterFromString("CLI_API_REQUEST,*");
        DWTestLog::startCapture();
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    // "a=1&b&a=2": names with their values in order; a name without "=" has one empty value.
    static CLIAPIRequest::Parameters parse(const std::string& query) {
        CLIAPIRequest::Parameters parameters;
        size_t start = 0;
        while (start <= query.size() && !query.empty()) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            const std::string pair = query.substr(start, end - start);
            const size_t equals = pair.find('=');
            if (!pair.empty())
                parameters[pair.substr(0, equals)].push_back(
                    equals == std::string::npos ? "" : pair.substr(equals + 1));
            start = end + 1;
        }
        return parameters;
    }

    struct Call {
        std::string reply;  // compact JSON
        int statusCode = 0;
        std::string reasonPhrase;
        bool replyNow = false;
        bool notifyDownloadManager = false;
    };

    // A request of its own for the query; the request line's version is "1.1" unless given.
    std::unique_ptr<CLIAPIRequest> makeRequest(const std::string& query,
                                               const std::string& version = "1.1",
                                               const std::string& userAgent = "") {
        m_httpRequests.push_back(
            std::make_unique<DWData>("GET /api?" + query + " HTTP/" + version));
        if (!userAgent.empty()) m_httpRequests.back()->setHeader("User-Agent", userAgent);
        m_parameters.push_back(std::make_unique<CLIAPIRequest::Parameters>(parse(query)));
        m_responses.push_back(std::make_unique<std::string>());
        return std::make_unique<CLIAPIRequest>(*m_httpRequests.back(), *m_parameters.back(),
                                               *m_responses.back(), nullptr, 9421, m_services,
                                               m_flashCids);
    }

    Call run(CLIAPIRequest& request, Handler handler) {
        CLIAPIRequest::ApiCallContext context;
        (request.*handler)(context);
        return {context.reply.serialize(), context.statusCode, context.reasonPhrase,
                context.replyNow, context.notifyDownloadManager};
    }

    Call call(Handler handler, const std::string& query, const std::string& version = "1.1") {
        std::unique_ptr<CLIAPIRequest> request = makeRequest(query, version);
        return run(*request, handler);
    }

    // The whole request through update(), on a loopback connection of this process (so the
    // caller checks find this user); the response, or "<pending>".
    std::string whole(const std::string& head) {
        if (!m_pair) m_pair = std::make_unique<APIRequestTestSupport::LoopbackPair>();
        m_httpRequests.push_back(std::make_unique<DWData>());
        m_httpRequests.back()->deserialize(head);
        m_parameters.push_back(std::make_unique<CLIAPIRequest::Parameters>());
        std::string version, method, path;
        DWParseHTTPMethodLine(m_httpRequests.back()->getStartLine(), *m_parameters.back(), version,
                              method, path);
        m_responses.push_back(std::make_unique<std::string>());
        CLIAPIRequest request(*m_httpRequests.back(), *m_parameters.back(), *m_responses.back(),
                              m_pair->server, 9421, m_services, m_flashCids);
        request.update();
        return request.isResponseReady() ? *m_responses.back() : "<pending>";
    }

    // Every message on the queue, oldest first; the queue is left empty.
    std::vector<DWData> drain(const std::string& queue) {
        std::vector<DWData> messages;
        std::string text;
        while (m_sharedData.queuePopFront(queue, text)) {
            DWData message;
            DWData::deserialize(text, message, true);
            messages.push_back(message);
        }
        return messages;
    }

    // A record of the customer for the URL; gives it.
    CLIFileCollection::FilePtr addRecord(int32_t cid, const std::string& url,
                                         const DWFileState& state = DWFileState::S_WAITING) {
        const std::string key = DWFileAttributes::makeFileKey(cid, url);
        m_files.getOrCreate(key);
        CLIFileCollection::FilePtr file = m_files.getFile(key);
        file->setInt64(DWFileAttributes::S_CID, cid);
        file->setString(DWFileAttributes::S_URL, url);
        file->setString(DWFileAttributes::S_STATUS, state.getName());
        return file;
    }

    static bool logged(const std::string& text) { return DWTestLog::countLogged(text) > 0; }

    std::string m_folder;
    CLITest::TestEscapeHatch m_hatch;
    DWManualClock m_clock;
    CLIConfig m_config;
    CLISharedData m_sharedData;
    CLIGlobalData m_globalData;
    CLIFileCollection m_files;
    CLIAPIDownloadRequestCollection m_requests;
    CLIProxyManager m_proxyManager;
    CLIBrain m_brain;
    CLIGUIManager m_guiManager;
    CLIAPIRequest::Services m_services;
    std::set<int32_t> m_flashCids;
    std::vector<std::unique_ptr<DWData>> m_httpRequests;
    std::vector<std::unique_ptr<CLIAPIRequest::Parameters>> m_parameters;
    std::vector<std::unique_ptr<std::string>> m_responses;
    std::unique_ptr<APIRequestTestSupport::LoopbackPair> m_pair;
};
