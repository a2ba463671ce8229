// Search results come from the control node: whatever their address and token lists, sizes and
// start times hold, the routing, the format checks, the late-result store and one download's
// handling of the addresses end without a crash, and no source is made for a UDP token outside
// 0-65535.
//
// Input: one byte of flags (1: the addresses are wrapped into the Zuri address form, alternately
// "lan:udp" and "lan:dwp"; 2: "Zuri" set; 4: the first generation's form; 8: the record's
// version or a metadata hash; 16: found by master version; 32: "EnableVevedu", which takes peers
// without a scheduler), then the values of
// "AddressList", "TokenList", "FileSize" and "StartTime" separated by '\n'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

// Counts the UDP sources asked for and checks their tokens.
class CheckingFactory : public CLIEngineTestFakes::CLITestObjectFactory {
public:
    using CLITestObjectFactory::CLITestObjectFactory;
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

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/results-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        config.setBool(CLIConfig::enablemega.toString(), true);
        global.setBool(CLIGlobalData::connectedToCn, true);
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
            r->setBool(FA::S_SEARCH_BLACKOUT, true);
            r->setInt64(FA::S_SIZE, 4096);
            r->setString(FA::S_INTEGRITY_VERSION, newMechanism ? "v" : "");
            r->setString(FA::S_INTEGRITY_MASTER_VERSION, newMechanism ? "mv" : "");
            files.add(r->getKey(), r);
            records.push_back(r);
        }
    }
    ~World() {
        peer->clearFiles();
        peer->setMegaPort(nullptr);
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    CheckingFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
    std::unique_ptr<CLIDownloadManagerTestPeer> peer;
    std::vector<Record> records;
};

std::string wrapped(const std::string& list) {
    std::vector<std::string> items;
    DWParseEscapedList(items, list);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += std::string("0123456789abcdef0123456789abcdef(lan:") + (i % 2 ? "dwp:" : "udp:") +
               items[i] + ")";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    static World world;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> values;
    for (size_t from = 0; values.size() < 4;) {
        const size_t at = text.find('\n', from);
        values.push_back(
            text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    values.resize(4);
    const std::string addresses = (flags & 1) ? wrapped(values[0]) : values[0];

    world.config.setBool(CLIConfig::EnableVevedu.toString(), (flags & 32) != 0);
    const bool firstGeneration = (flags & 4) != 0;
    DWData message(firstGeneration ? "DWP/1.0 SEARCHRESULT" : "DWP/1.0 CN_CLI_SEARCHRESULT2");
    message.setHeader("AddressList", addresses);
    message.setHeader("TokenList", values[1]);
    message.setHeader("FileSize", values[2]);
    message.setHeader("StartTime", values[3]);
    if (flags & 2) message.setInt("Zuri", 1);
    const Record& record = world.records[firstGeneration ? 1 : 0];
    if (firstGeneration) {
        message.setHeader("Url", record->getString(FA::S_URL));
        message.setInt("CustomerID", 5);
        message.setHeader("MetadataHash", (flags & 8) ? std::string(40, 'a') : "");
    } else {
        message.setHeader("FileId", (flags & 8) ? "v" : "other");
        message.setHeader("FileSubId", "mv");
    }
    // Routed: the new form ends in the late-result store or the open download, the old one in
    // the format checks and the blackout.
    world.peer->dispatch(message);
    {
        auto file = std::make_unique<CLIDownloadManager::File>(
            &world.config, world.shared.get(), &world.global, world.manager.get(), record);
        CLIDownloadManager::File& open = *file;
        world.peer->addFile(std::move(file));
        if (firstGeneration)
            open.processSearchResultHelper(message, false);
        else
            open.processSearchResultV2(message, (flags & 16) != 0);
        world.peer->dispatch(message);
        world.peer->clearFiles();
    }
    world.peer->cleanupLate("mv");
    std::string drained;
    while (world.shared->queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, drained)) {
    }
    return 0;
}
