// A stranger on the DWP port sends whatever it likes, cut wherever it likes: the unauthenticated
// peer reads it over a real loopback connection, acts on the first message at most once and
// ends without a crash, and the socket is given up exactly once.
//
// Input: byte 0 picks a start (none, a share request, a help connection or a firewall probe,
// each with valid headers, so the fuzzer's bytes reach the decisions behind them); then pairs of
// a split length byte and that many bytes, sent one piece per update.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_Unauthenticated.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWNet.h"
#include "FuzzInput.h"

namespace {

using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;
const char* const S_GUID = "00112233445566778899aabbccddeeff";
const char* const S_HASH = "00112233445566778899aabbccddeeff00112233";

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/unauthenticated-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        global.setString(CLIGlobalData::guid, S_GUID);
        global.setInt64(CLIGlobalData::dwpPort, 7000);
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        files.setClientData(&config, shared.get(), &global);
        manager =
            std::make_unique<CLIDownloadManager>(shared.get(), &global, nullptr, &config, &files,
                                                 nullptr, nullptr, nullptr, nullptr, factory);
        peer = std::make_unique<CLIDownloadManagerTestPeer>(*manager);
        peer->startup();
        Record r(new CLIFileAttributes(&global, &config, shared.get(), nullptr));
        r->setString(FA::S_URL, "http://fuzz.test/f");
        r->setInt64(FA::S_CID, 5);
        r->setString(FA::S_STATUS, DWFileState::S_COMPLETE.getName());
        r->setString(FA::S_HASH, S_HASH);
        r->setString(FA::S_INTEGRITY_VERSION, "ver");
        r->setString(FA::S_INTEGRITY_MASTER_VERSION, "mv");
        r->setInt64(FA::S_SIZE, 4096);
        r->setInt64(FA::S_PROGRESS, 4096);
        files.add(r->getKey(), r);
        listener = DWNetTcpPortOpen("127.0.0.1:0");
        if (!listener) abort();
        address.sin_family = AF_INET;
        address.sin_port =
            htons(static_cast<uint16_t>(DWGetPort(DWNetTcpPortGetLocalHost(listener))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~World() {
        DWNetTcpPortClose(listener);
        peer->clearFiles();
        peer->shutdown();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // A connected pair: the client's descriptor and the accepted socket.
    DWNetTcpSocket* connectPair(int& client) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address))
            abort();
        // Closed with a reset: tens of thousands of runs would otherwise hold every ephemeral
        // port in TIME_WAIT, and the next connect fails.
        const linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        for (int i = 0; i < 100000; ++i)
            if (DWNetTcpSocket* accepted = DWNetTcpPortAccept(listener)) return accepted;
        abort();
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    CLIEngineTestFakes::CLITestObjectFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
    std::unique_ptr<CLIDownloadManagerTestPeer> peer;
    DWNetTcpPort* listener = nullptr;
    sockaddr_in address{};
};

std::string startFor(uint8_t choice) {
    const std::string headers = std::string("user:0123456789abcdef0123456789abcdef\r\n") +
                                "customerid:5\r\nurl:http://fuzz.test/f\r\n";
    switch (choice % 4) {
        case 1:
            return std::string("DWP/1.0 CLI_CLI_CONNECT\r\n") + headers + "hash:" + S_HASH + "\r\n";
        case 2:
            return "DWP/1.0 AUTH_STATUS\r\n" + headers + "fileid:ver\r\n";
        case 3:
            return std::string("DWP/1.0 STUN_CLI_FIREWALLPING\r\nguid:") + S_GUID + "\r\n";
        default:
            return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    static World world;
    FuzzInput input{data, size};
    const std::string start = startFor(input.take<uint8_t>());
    int client = -1;
    DWNetTcpSocket* socket = world.connectPair(client);
    auto stranger = std::make_unique<CLIDownloadManager::UnauthenticatedPeer>(
        world.shared.get(), &world.global, world.manager.get(), socket);
    bool done = false;
    if (!start.empty() && send(client, start.data(), start.size(), MSG_NOSIGNAL) < 0) abort();
    while (!done && !input.done()) {
        const size_t wanted = input.take<uint8_t>() + 1u;
        const size_t piece = std::min(wanted, size - input.at);
        if (piece > 0 && send(client, data + input.at, piece, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;
        input.at += piece;
        done = stranger->update(true, true);
    }
    if (!done) done = stranger->update(true, true);
    stranger.reset();
    world.peer->closeQueuedSockets();
    world.peer->clearFiles();
    close(client);
    // Late help connections are parked in the pool: taken back, or their sockets would pile up.
    int32_t speed = 0;
    for (auto pooled = world.manager->lookupPooledDwpConnection("mv", speed); pooled.second;
         pooled = world.manager->lookupPooledDwpConnection("mv", speed))
        DWNetTcpSocketClose(pooled.second);
    std::string drained;
    while (world.shared->queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, drained)) {
    }
    return 0;
}
