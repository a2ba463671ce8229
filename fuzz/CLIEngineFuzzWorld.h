// The download manager in its test form for the targets that send it commands: a data folder of
// its own, two open records (the newer mechanism's "http://fuzz.test/new", FileId "v" and
// FileSubId "mv"; the older one's "http://fuzz.test/old" of customer 5), a fake Zuri port, and a
// factory that makes no source, so that no address a command names is ever connected to; the
// agent's identity is the client library tests' own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "CLITestEscapeHatch.h"
#include "DWFileState.h"
#include "DWLog.h"

class CLIEngineFuzzFactory : public CLIEngineTestFakes::CLITestObjectFactory {
public:
    using CLITestObjectFactory::CLITestObjectFactory;
    using Record = boost::shared_ptr<CLIFileAttributes>;
    std::unique_ptr<CLIDownloadManager::HTTPSource> createHttpSource(CLIDownloadManager::File*,
                                                                     const Record&, bool) override {
        return nullptr;
    }
    std::unique_ptr<CLIDownloadManager::DWPSource> createDwpSource(CLIDownloadManager::File*,
                                                                   const Record&,
                                                                   const std::string&,
                                                                   DWNetTcpSocket*, bool, bool,
                                                                   double) override {
        return nullptr;
    }
    std::unique_ptr<CLIDownloadManager::DriftwingSource> createDriftwingSource(
        CLIDownloadManager::File*, const Record&, const std::string&, int megaToken, CLIMegaSocket*,
        bool, double) override {
        if (megaToken < 0 || megaToken > 65535) abort();
        return nullptr;
    }
    std::unique_ptr<CLIDownloadManager::VeveduSource> createVeveduSource(CLIDownloadManager::File*,
                                                                         const Record&,
                                                                         const std::string&,
                                                                         int megaToken,
                                                                         CLIMegaSocket*) override {
        if (megaToken < 0 || megaToken > 65535) abort();
        return nullptr;
    }
};

struct CLIEngineFuzzWorld {
    using FA = DWFileAttributes;
    using Record = boost::shared_ptr<CLIFileAttributes>;

    explicit CLIEngineFuzzWorld(const std::string& ini = "") : config(ini, false) {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/engine-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        hatch.installFolder = dir;
        config.setBool(CLIConfig::enablemega.toString(), true);
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setString(CLIGlobalData::installPath, dir);
        global.setString(CLIGlobalData::guid, "0123456789abcdef0123456789abcdef");
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        files.setClientData(&config, shared.get(), &global);
        manager =
            std::make_unique<CLIDownloadManager>(shared.get(), &global, nullptr, &config, &files,
                                                 nullptr, nullptr, nullptr, nullptr, factory);
        peer = std::make_unique<CLIDownloadManagerTestPeer>(*manager);
        peer->setMegaPort(std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
        for (const char* name : {"new", "old"}) {
            Record r(new CLIFileAttributes(&global, &config, shared.get(), nullptr));
            const bool newMechanism = name[0] == 'n';
            r->setString(FA::S_URL, std::string("http://fuzz.test/") + name);
            r->setInt64(FA::S_CID, newMechanism ? 0 : 5);
            r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, newMechanism);
            r->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.getName());
            r->setString(FA::S_PATH, dir + "/" + name);
            r->setInt64(FA::S_SIZE, 4096);
            r->setString(FA::S_INTEGRITY_VERSION, newMechanism ? "v" : "");
            r->setString(FA::S_INTEGRITY_MASTER_VERSION, newMechanism ? "mv" : "");
            files.add(r->getKey(), r);
            records.push_back(r);
        }
    }
    ~CLIEngineFuzzWorld() {
        peer->clearFiles();
        peer->setMegaPort(nullptr);
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Opens the two records' downloads, so that commands naming them reach a download.
    void openDownloads() {
        for (const Record& record : records)
            peer->addFile(std::make_unique<CLIDownloadManager::File>(&config, shared.get(), &global,
                                                                     manager.get(), record));
    }
    // What a pass left behind goes: downloads, queued messages for other threads.
    void clear() {
        peer->clearFiles();
        std::string drained;
        for (const std::string* queue :
             {&CLISharedData::S_ONLINE_MANAGER_QUEUE, &CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
              &CLISharedData::S_BRAIN_QUEUE, &CLISharedData::S_LOCALHOST_MANAGER_QUEUE})
            while (shared->queuePopFront(*queue, drained)) {
            }
    }

    // The agent's built-in identity, which the handlers read.
    CLITest::TestEscapeHatch hatch;
    CLIConfig config;
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    CLIEngineFuzzFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
    std::unique_ptr<CLIDownloadManagerTestPeer> peer;
    std::vector<Record> records;
};
