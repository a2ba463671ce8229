// downloadFile and setFileAttribute parameter sets come from any local page: every set must run
// without a crash over a shared record collection, each URL answered, and no credential or token
// in an attribute reply. The download manager is a queue that the target empties.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "CLIAPIRequest.h"
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWLog.h"

namespace {

std::string s_folder;

struct World {
    World() {
        char pattern[] = "/tmp/api_fuzz.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        dir = made;
        s_folder = dir;
        std::atexit([] { std::filesystem::remove_all(s_folder); });
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        global.setString(CLIGlobalData::cachePath, dir + "/Cache");
        files.setClientData(&config, shared.get(), &global);
        brain =
            std::make_unique<CLIBrain>(shared.get(), &global, &config, nullptr, &files, nullptr);
        services.sharedData = shared.get();
        services.globalData = &global;
        services.configuration = &config;
        services.fileCollection = &files;
        services.brain = brain.get();
        DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    }
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
    CLIAPIRequest::Services services;
};

World& world() {
    static World* instance = new World();  // lives to the end: records refer to its members
    return *instance;
}

// "name=value&name=value..." into the request's parameter map; a path is kept below the folder.
CLIAPIRequest::Parameters parse(const std::string& text, const std::string& dir) {
    CLIAPIRequest::Parameters parameters;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (name == "path" || name == "checkPath") value = dir + "/p/" + value;
        if (!name.empty()) parameters[name].push_back(value);
        start = end + 1;
    }
    return parameters;
}

void run(void (CLIAPIRequest::*handler)(CLIAPIRequest::ApiCallContext&),
         const CLIAPIRequest::Parameters& parameters, const std::string& userAgent) {
    World& w = world();
    DWData head("GET /api HTTP/1.1");
    head.setHeader("User-Agent", userAgent);
    std::string response;
    std::set<int32_t> cids;
    CLIAPIRequest request(head, parameters, response, nullptr, 9421, w.services, cids);
    CLIAPIRequest::ApiCallContext context;
    context.noCustomerDownload = true;
    (request.*handler)(context);
    const std::string reply = context.reply.serialize();
    if (handler == &CLIAPIRequest::getFileAttributes) {
        // As a member name: a requested URL may hold the same letters.
        for (const char* hidden : {"basicAuth", "queryAuth", "authToken", "checkToken"})
            if (reply.find("\"" + std::string(hidden) + "\":") != std::string::npos) abort();
    }
    if (handler == &CLIAPIRequest::downloadFile) {
        auto urls = parameters.find("url");
        if (urls != parameters.end() && !urls->second.empty()) {
            for (const std::string& url : urls->second)
                if (!context.reply.get(url)) abort();
        } else if (!context.reply.get("error")) {
            abort();
        }
    }
}

const char* const S_URLS[] = {"http://127.0.0.1:8080/a.bin", "http://127.0.0.1:8080/b/c.mp4",
                              "https://localhost/x?y=1", "http://[::1]:9/z"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& w = world();
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CLIAPIRequest::Parameters parameters = parse(text, w.dir);
    // Most sets name a known URL, so records are found again, reset and re-targeted.
    if (mode & 1) parameters["url"].push_back(S_URLS[(mode >> 1) % 4]);
    const std::string userAgent = (mode & 8) ? "Mozilla/5.0 (null)" : "curl/7.88";
    if (w.files.size() > 64) w.files.clear();

    run(&CLIAPIRequest::downloadFile, parameters, userAgent);
    run(&CLIAPIRequest::setFileAttribute, parameters, userAgent);
    CLIAPIRequest::Parameters attributes = parameters;
    attributes["complete"].push_back("");
    run(&CLIAPIRequest::getFileAttributes, attributes, userAgent);
    if (mode & 16) run(&CLIAPIRequest::pauseFile, parameters, userAgent);
    if (mode & 32) run(&CLIAPIRequest::deleteFile, parameters, userAgent);

    std::string message;
    for (const std::string& queue :
         {CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, CLISharedData::S_GUI_MANAGER_QUEUE})
        while (w.shared->queuePopFront(queue, message)) {
        }
    return 0;
}
