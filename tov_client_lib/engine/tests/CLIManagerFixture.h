// The download manager an engine test runs on the test's own thread, and what it stands on: a
// configuration, global and shared data over a fresh folder, a file collection, a manual clock
// and the test's object factory on that clock. A test puts its settings in, then makes the
// manager (`makeManager`) with the collaborators it needs. Collaborators a test owns are
// destroyed before this fixture's members: such a test drops the manager in its TearDown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "TestLog.h"
#include "TestSupport.h"

class CLIBrain;
class CLILocalhostManager;
class DWSupportResourceCollection;

template <class Factory, class Peer = CLIDownloadManagerTestPeer, class Base = ::testing::Test>
class CLIManagerFixture : public Base {
protected:
    // What the manager is given beside the fixture's own pieces.
    struct With {
        bool files = true;  // the fixture's file collection, else none
        CLIBrain* brain = nullptr;
        DWSupportResourceCollection* supportResources = nullptr;
        CLILocalhostManager* localhost = nullptr;
    };

    // The start most engine tests' records are dated from.
    static constexpr int64_t S_START = 1'800'000'000'000'000;

    explicit CLIManagerFixture(int64_t startUsec = S_START) : clock(startUsec) {}

    // A manager over the fixture's pieces and its test peer; one made before goes first.
    void makeManager(const With& with = {}) {
        peer.reset();
        manager.reset();
        if (with.files) files.setClientData(&config, &shared, &global);
        manager = std::make_unique<CLIDownloadManager>(
            &shared, &global, with.brain, &config, with.files ? &files : nullptr,
            with.supportResources, with.localhost, nullptr, nullptr, factory);
        peer = std::make_unique<Peer>(*manager);
    }

    // An installed agent, connected to its node, the EULA accepted.
    void setConnected() {
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setBool(CLIGlobalData::eulaAccepted, true);
    }

    // The texts posted to one of the shared data's queues, taken off it.
    std::vector<std::string> takeAll(const std::string& queue) {
        std::vector<std::string> list;
        std::string text;
        while (shared.queuePopFront(queue, text)) list.push_back(text);
        return list;
    }
    // The commands posted to the manager's queue, taken off it.
    std::vector<std::string> queued() { return takeAll(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE); }

    void printLogIfFailed() {
        if (this->HasFailure())
            for (const std::string& line : DWTestLog::capturedMessages())
                std::printf("log: %s\n", line.c_str());
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("engine"), "data.dat", &config};
    CLIFileCollection files;
    DWManualClock clock;
    Factory factory{&global, &config, clock.clock()};
    std::unique_ptr<CLIDownloadManager> manager;
    std::unique_ptr<Peer> peer;
};
