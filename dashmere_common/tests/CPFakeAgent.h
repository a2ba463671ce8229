// An agent the presenters' tests set up by hand: it answers from its fields and records the
// upload settings it was asked to store, the state saves and the report sections. Its records
// are empty.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CPAgent.h"
#include "CPDiagnosticReport.h"

// Starts out as an agent that is stopped, offline and knows nothing; a test sets the fields it
// needs before the presenter asks. Questions that name an install folder add it to one shared
// list, in call order, so a test can check both which folder was asked about and how often.
class CPFakeAgent : public CPAgent {
public:
    // Every call is counted, whatever the answer. The message is written only on failure, so the
    // caller's text is untouched while the agent runs.
    bool isClientRunning(std::string& message) override {
        ++runningChecks;
        if (!running) message = "not running";
        return running;
    }
    bool isClientListening(std::string& message) override {
        if (!listening) message = "not listening";
        return listening;
    }
    bool isClientOnline() override { return online; }
    // Counts the request even when the save is reported as failed.
    bool dumpPersistentStateFileNow() override {
        ++stateSaves;
        return savesState;
    }
    bool isEulaAccepted(const std::string& installFolder) override {
        folders.push_back(installFolder);
        return eulaAccepted;
    }
    // An empty guid field means the agent has none: the result is false and the caller's value
    // stays as it was. getInterfaceVersion follows the same rule.
    bool getGuid(const std::string& installFolder, std::string& value) override {
        folders.push_back(installFolder);
        if (!guid.empty()) value = guid;
        return !guid.empty();
    }
    // Leaves the collection as it was passed in and records only the folder.
    void getFileCollection(DWFileCollection*, const std::string& installFolder) override {
        folders.push_back(installFolder);
    }
    void getSupportResources(DWSupportResourceCollection*,
                             const std::string& installFolder) override {
        folders.push_back(installFolder);
    }
    bool getInterfaceVersion(const std::string& installFolder, std::string& value) override {
        folders.push_back(installFolder);
        if (!version.empty()) value = version;
        return !version.empty();
    }
    // Kept apart from the folders list, because the folder and its time belong together. The
    // request is recorded even when storesSettings makes the answer false, so a test can see what
    // was attempted.
    bool updateUploadSettings(const std::string& installFolder, int64_t until) override {
        uploadSettings.emplace_back(installFolder, until);
        return storesSettings;
    }
    // Passes on the report's own write result, so a report that cannot be written shows up as a
    // failure here.
    bool copyAttributes(CPDiagnosticReport& report) override {
        return report.write("fake attributes");
    }
    void addConnectivityState(CPDiagnosticReport& report,
                              const std::string& installFolder) override {
        folders.push_back(installFolder);
        report.write("fake connectivity");
    }

    bool running = false, listening = false, online = false, eulaAccepted = false;
    // Storing settings succeeds unless a test says otherwise, while a state save fails by default.
    bool storesSettings = true, savesState = false;
    std::string guid, version;
    int runningChecks = 0, stateSaves = 0;
    std::vector<std::string> folders;  // every folder a question named
    std::vector<std::pair<std::string, int64_t>> uploadSettings;
};
