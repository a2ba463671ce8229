// What the tests of the download and file functions share: the services of one local server
// (configuration, global and shared data, the file collection, the housekeeping object) over a
// temporary data folder, requests made from parameter lists, and the named queues read back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIAPIRequest.h"
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWJson.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace APITest {

using FA = DWFileAttributes;
using Request = CLIAPIRequest;
using Query = std::vector<std::pair<std::string, std::string>>;
const std::string S_URL = "http://127.0.0.1:8080/big.bin";
const std::string S_URL2 = "http://127.0.0.1:8080/other.bin";
const std::string S_BROWSER = "Mozilla/5.0 (X11; Linux x86_64)";

class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        dir = DWTest::makeTempDir("api");
        global.setString(CLIGlobalData::cachePath, dir + "/Cache");
        global.setString(CLIGlobalData::installPath, dir);
        files.setClientData(&config, &shared, &global);
        brain = std::make_unique<CLIBrain>(&shared, &global, &config, nullptr, &files, nullptr);
        services.sharedData = &shared;
        services.globalData = &global;
        services.configuration = &config;
        services.fileCollection = &files;
        services.brain = brain.get();
    }

    // A request as the connection hands it over: the query's values in order, a User-Agent.
    std::unique_ptr<Request> make(const Query& query, const std::string& userAgent = S_BROWSER) {
        parameters.clear();
        for (const auto& [name, value] : query) parameters[name].push_back(value);
        httpRequest = DWData("GET /api HTTP/1.1");
        if (!userAgent.empty()) httpRequest.setHeader("User-Agent", userAgent);
        return std::make_unique<Request>(httpRequest, parameters, response, nullptr, 9421, services,
                                         flashCids);
    }
    // Runs one handler as update() would for a request without a customer.
    using Reply = std::shared_ptr<DWJsonObject>;
    Reply run(void (Request::*handler)(Request::ApiCallContext&), const Query& query,
              const std::string& userAgent = S_BROWSER) {
        last.reset();
        last = make(query, userAgent);
        Request::ApiCallContext context;
        context.noCustomerDownload = true;
        ((*last).*handler)(context);
        lastNotify = context.notifyDownloadManager;
        auto reply = std::make_shared<DWJsonObject>();
        reply->copyFrom(context.reply);
        return reply;
    }
    // The member of the reply: its JSON text ("null", "\"text\"", "{...}"), "" when absent.
    static std::string member(const Reply& reply, const std::string& name) {
        const DWJsonData* value = reply->get(name);
        return value ? value->serialize() : "";
    }
    static std::string text(const Reply& reply, const std::string& name) {
        const DWJsonString* value = DWJsonCast<DWJsonString>(reply->get(name));
        return value ? value->getValue() : "";
    }

    CLIFileCollection::FilePtr record(const std::string& url = S_URL, int32_t cid = 0) {
        return files.getFile(FA::makeFileKey(cid, url));
    }
    // A record as an earlier call left it, its data file written when given.
    CLIFileCollection::FilePtr seed(const DWFileState& state, const std::string& data = "",
                                    const std::string& url = S_URL) {
        EXPECT_TRUE(files.addFile("", url, 0, 2147483647, false, false, 0));
        CLIFileCollection::FilePtr file = record(url);
        file->setString(FA::S_STATUS, state.toString());
        if (!data.empty()) {
            const std::string path = dir + "/data-" + std::to_string(++seeded) + ".bin";
            DWTest::writeFile(path, data);
            file->setString(FA::S_PATH, path);
        }
        return file;
    }

    // Every message on the named queue, oldest first; the queue is empty afterwards.
    std::vector<DWData> drain(const std::string& queue) {
        std::vector<DWData> messages;
        std::string raw;
        while (shared.queuePopFront(queue, raw)) {
            DWData message;
            message.deserialize(raw);
            messages.push_back(message);
        }
        return messages;
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    CLISharedData shared{DWTest::makeTempDir("api-shared"), "data.dat", &config};
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
    Request::Services services;
    Request::Parameters parameters;
    DWData httpRequest;
    std::string response;
    std::set<int32_t> flashCids;
    std::unique_ptr<Request> last;
    bool lastNotify = false;
    int seeded = 0;
};

}  // namespace APITest
