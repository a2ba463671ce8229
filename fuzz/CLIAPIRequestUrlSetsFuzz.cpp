// The parameters of registerUrl, createUrlSet and closeUrlSet come from web pages: any names and
// values, in any order, must run without a crash, keep every id createUrlSet hands out between 1
// and 2^30, and give save-as prompts whose "msg" reads back as a non-empty object of URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../tov_client_lib/core/tests/CLITestEscapeHatch.h"
#include "CLIAPIDownloadRequest.h"
#include "CLIAPIRequest.h"
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGUIManager.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWJson.h"

namespace {

// The services of one local interface, made once per process.
struct World {
    World()
        : folder(makeFolder()),
          config("", false),
          sharedData(folder, "data.dat", &config),
          globalData(config),
          proxyManager(config, globalData, [] { return std::string(); }),
          brain(&sharedData, &globalData, &config, nullptr, &files, &proxyManager),
          guiManager(&sharedData, &globalData, &brain, &files, &proxyManager) {
        hatch.installFolder = folder;
        files.setClientData(&config, &sharedData, &globalData);
        globalData.setString(CLIGlobalData::installPath, folder);
        services.sharedData = &sharedData;
        services.globalData = &globalData;
        services.configuration = &config;
        services.fileCollection = &files;
        services.brain = &brain;
        services.downloadRequests = &requests;
        services.guiManager = &guiManager;
        services.installFolder = folder;
    }
    // Removed when the process ends.
    static std::string makeFolder() {
        static std::string made;
        char pattern[] = "/tmp/skyloom-urlsets-fuzz-XXXXXX";
        if (mkdtemp(pattern)) {
            made = pattern;
            std::atexit([] { std::filesystem::remove_all(made); });
        }
        return made.empty() ? "/tmp" : made;
    }

    // Records of the URLs the inputs name most, in the states that matter to the set functions.
    void seed() {
        files.clear();
        requests.clear();
        static const char* const urls[] = {"http://a/x", "http://a/y", "http://a/z"};
        const DWFileState* states[] = {&DWFileState::S_WAITING, &DWFileState::S_PAUSED,
                                       &DWFileState::S_COMPLETE};
        for (int i = 0; i < 3; ++i) {
            const std::string key = DWFileAttributes::makeFileKey(i == 2 ? 7 : 0, urls[i]);
            files.getOrCreate(key);
            CLIFileCollection::FilePtr file = files.getFile(key);
            file->setString(DWFileAttributes::S_URL, urls[i]);
            file->setString(DWFileAttributes::S_STATUS, states[i]->getName());
            file->setString(DWFileAttributes::S_PATH, folder + "/f" + std::to_string(i));
            file->setBool(DWFileAttributes::S_VALID_PATH, i == 1);
            auto* ids = new DWJsonArray();
            ids->push_back(new DWJsonNumber(12));
            file->getData()->replace(DWFileAttributes::S_URL_SET_IDS.getName(), ids);
        }
    }

    CLITest::TestEscapeHatch hatch;
    std::string folder;
    CLIConfig config;
    CLISharedData sharedData;
    CLIGlobalData globalData;
    CLIFileCollection files;
    CLIAPIDownloadRequestCollection requests;
    CLIProxyManager proxyManager;
    CLIBrain brain;
    CLIGUIManager guiManager;
    CLIAPIRequest::Services services;
    std::set<int32_t> flashCids;
};

// One request's parameters: "&"-separated items, each a byte that picks the name and the value
// bytes after it. A one-byte value stands for one of the values the seeded records know.
CLIAPIRequest::Parameters parse(const std::string& query) {
    static const char* const names[] = {"urlSetId",
                                        "url",
                                        "cid",
                                        "saveas",
                                        "resetdownload",
                                        "targetspeed",
                                        "originurl",
                                        "originonly",
                                        "delayhttp",
                                        "sequential",
                                        "cookiestring",
                                        "basicauth",
                                        "queryauth",
                                        "autopause",
                                        "resumeurl",
                                        "resumefilename",
                                        "checkcontentmd5",
                                        "wait",
                                        "useCustomerOrigin",
                                        "contenthashtype",
                                        "expectedcontenthash",
                                        "usecontentdisposition",
                                        "peerboost",
                                        "function",
                                        "other"};
    static const char* const known[] = {"http://a/x", "http://a/y", "http://a/z", "12",
                                        "7",          "0",          "true",       ""};
    CLIAPIRequest::Parameters parameters;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (end > start) {
            const std::string name =
                names[static_cast<unsigned char>(query[start]) % (sizeof names / sizeof *names)];
            std::string value = query.substr(start + 1, end - start - 1);
            if (value.size() == 1)
                value =
                    known[static_cast<unsigned char>(value[0]) % (sizeof known / sizeof *known)];
            parameters[name].push_back(value);
        }
        start = end + 1;
    }
    return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    world->seed();
    using R = CLIAPIRequest;
    static const R::Handler handlers[] = {&R::registerUrl, &R::registerUrl,
                                          &R::closeUrlSet, &R::createUrlSet,
                                          &R::getUrlSet,   &R::getPathSelectionStatus};
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // One request per line: the first byte picks the function, the rest is its query.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const R::Handler handler =
            handlers[static_cast<unsigned char>(line[0]) % (sizeof handlers / sizeof *handlers)];
        const std::string query = line.substr(1);
        const DWData httpRequest("GET /api HTTP/1.1");
        const R::Parameters parameters = parse(query);
        std::string response;
        R request(httpRequest, parameters, response, nullptr, 9421, world->services,
                  world->flashCids);
        R::ApiCallContext context;
        (request.*handler)(context);
        const std::string reply = context.reply.serialize();
        std::unique_ptr<DWJsonData> back(DWJsonData::parse(reply));
        if (!DWJsonCast<DWJsonObject>(back.get())) abort();
        if (handler == &R::createUrlSet) {
            const auto* id = DWJsonCast<DWJsonNumber>(context.reply.get("urlSetId"));
            if (!id || id->getValue() < 1 || id->getValue() > (1 << 30)) abort();
        }
    }
    std::string message;
    while (world->sharedData.queuePopFront(CLISharedData::S_GUI_MANAGER_QUEUE, message)) {
        DWData prompt;
        if (DWData::deserialize(message, prompt, false) == 0) abort();
        if (prompt.getStartLine() != "SAVEAS") continue;
        std::unique_ptr<DWJsonData> urls(DWJsonData::parse(prompt.getHeader("msg")));
        const auto* object = DWJsonCast<DWJsonObject>(urls.get());
        if (!object || object->empty()) abort();
        world->guiManager.getSaveAsStatus().removeFromPendingSet(prompt.getInt64("urlsetid"));
    }
    return 0;
}
