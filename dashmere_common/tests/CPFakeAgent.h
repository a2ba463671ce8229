// An agent the presenters' tests set up by hand: it answers from its fields and records the
// upload settings it was asked to store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CPAgent.h"

class CPFakeAgent : public CPAgent {
public:
    bool isClientRunning(std::string& message) override {
        if (!running) message = "not running";
        return running;
    }
    bool isEulaAccepted(const std::string& installFolder) override {
        folders.push_back(installFolder);
        return eulaAccepted;
    }
    bool getGuid(const std::string& installFolder, std::string& value) override {
        folders.push_back(installFolder);
        if (!guid.empty()) value = guid;
        return !guid.empty();
    }
    bool getInterfaceVersion(const std::string& installFolder, std::string& value) override {
        folders.push_back(installFolder);
        if (!version.empty()) value = version;
        return !version.empty();
    }
    bool updateUploadSettings(const std::string& installFolder, int64_t until) override {
        uploadSettings.emplace_back(installFolder, until);
        return storesSettings;
    }

    bool running = false, eulaAccepted = false, storesSettings = true;
    std::string guid, version;
    std::vector<std::string> folders;  // every folder a question named
    std::vector<std::pair<std::string, int64_t>> uploadSettings;
};
