// What a control node sends after the framing reaches the control-plane thread's dispatch and,
// through the command queues, the download manager's handlers: every method the node may send,
// with any headers, must be handled (or refused) without a crash. The node is a loopback server
// that speaks first; the thread and the manager are the real ones in their test form.
//
// Input: one byte of flags (1: the two records' downloads are open), then the node's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CLIControlPlaneConnection.h"
#include "CLIEngineFuzzWorld.h"
#include "CLIOnlineManager.h"
#include "FuzzScriptedServer.h"

namespace {

class FuzzOnlineManager : public CLIOnlineManager {
public:
    using CLIOnlineManager::CLIOnlineManager;

    // Takes every message of the node's connection as the thread's pass does, then what they
    // queued for the thread itself.
    void dispatchFrom(const std::string& node) {
        DW_SYNCHRONIZED_METHOD();
        m_cnSocket = std::make_unique<CLIControlPlaneConnection>(nullptr, node, nullptr);
        for (int round = 0; round < 2000 && m_cnSocket && m_cnSocket->getSocket(); ++round) {
            if (!m_cnSocket->update()) break;
            _handleCNMessages();
            usleep(50);
        }
        if (m_cnSocket) _handleCNMessages();
        _handlePendingCommands();
        m_cnSocket.reset();
    }
};

struct World {
    // No DNS runs for a challenge: the names are the node's, the answer is not what is tested.
    World() : engine("DnsInfoRuns=0\n") {
        online = std::make_unique<FuzzOnlineManager>(engine.shared.get(), &engine.global, nullptr,
                                                     &engine.config, &engine.files, nullptr,
                                                     nullptr, nullptr);
    }
    FuzzScriptedServer server;
    CLIEngineFuzzWorld engine;
    std::unique_ptr<FuzzOnlineManager> online;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static World world;
    if (data[0] & 1) world.engine.openDownloads();
    world.server.script({std::string(reinterpret_cast<const char*>(data + 1), size - 1)}, true);
    world.online->dispatchFrom(world.server.address());
    world.engine.peer->processCommands();
    world.engine.clear();
    // The node's settings apply to the log filter; the target keeps its own.
    DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
    return 0;
}
