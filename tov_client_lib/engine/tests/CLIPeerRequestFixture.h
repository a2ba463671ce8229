// The fixture of the tests of what peers ask of the manager (inbound requests, switches): a
// manager on the test's thread over a file collection, the scripted factory on a manual clock
// (its DWP sources own the sockets they are given), and complete records to ask about. The log
// is printed when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "CLIFileAttributes.h"
#include "CLIManagerFixture.h"
#include "CLIScriptedSource.h"
#include "DWFileState.h"
#include "DWNet.h"
#include "TestLog.h"
#include "TestSupport.h"

class CLIPeerRequestFixture : public CLIManagerFixture<CLIScriptedSourceFactory> {
protected:
    using Record = boost::shared_ptr<CLIFileAttributes>;

    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        setConnected();
        factory.ownDwpSockets = true;
        makeManager();
    }
    void TearDown() override {
        printLogIfFailed();
        if (peer) peer->clearFiles();
    }

    // A complete record of 4096 bytes at "http://127.0.0.1/<name>", its file on disk.
    Record addRecord(const std::string& name, int64_t cid, const std::string& hash,
                     const std::string& version, const std::string& masterVersion = "") {
        using FA = DWFileAttributes;
        Record made(new CLIFileAttributes(&global, &config, &shared, nullptr));
        made->setString(FA::S_URL, "http://127.0.0.1/" + name);
        made->setInt64(FA::S_CID, cid);
        made->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
        made->setString(FA::S_HASH, hash);
        made->setString(FA::S_INTEGRITY_VERSION, version);
        made->setString(FA::S_INTEGRITY_MASTER_VERSION, masterVersion);
        made->setInt64(FA::S_SIZE, 4096);
        made->setInt64(FA::S_PROGRESS, 4096);
        const std::string path = DWTest::makeTempDir("records") + "/" + name;
        DWTest::writeFile(path, std::string(4096, 'x'));
        made->setString(FA::S_PATH, path);
        files.add(made->getKey(), made);
        return made;
    }

    // Both ends of a loopback connection: the accepted one is returned; null on failure.
    static DWNetTcpSocket* connectedPair(DWNetTcpSocket*& client) {
        DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
        if (!port) return nullptr;
        client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
        DWNetTcpSocket* server = nullptr;
        int want = -1;
        for (int i = 0; client && i < 50000 && (!server || want != 0); ++i) {
            if (!server) server = DWNetTcpPortAccept(port);
            DWNetTcpSocketOpenContinue(client, &want);
            if (!server || want != 0) usleep(200);
        }
        DWNetTcpPortClose(port);
        return server;
    }
};
