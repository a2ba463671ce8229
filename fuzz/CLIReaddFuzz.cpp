// READD and help-connect requests come from the control node: whatever their headers and the
// records' hashes hold, the serial filter, the delay queue and the help-connect validation end
// without a crash, and a help-connect is served only for a record that may upload.
//
// Input: values separated by '\n': two record hashes, then "Serials", "NumSerial", "Region",
// "DelayMsec", then "CustomerId", "Hash", "User", "Address", "Token", "FragmentId"; the first byte
// of the last value, when present, sets "NoDwmdMode" (bit 1) and the records' master versions
// (bit 2).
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
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"

namespace {

using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/readd-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        config.setBool(CLIConfig::enablemega.toString(), true);
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        files.setClientData(&config, shared.get(), &global);
        manager =
            std::make_unique<CLIDownloadManager>(shared.get(), &global, nullptr, &config, &files,
                                                 nullptr, nullptr, nullptr, nullptr, factory);
        peer = std::make_unique<CLIDownloadManagerTestPeer>(*manager);
        for (int i = 0; i < 3; ++i) {
            Record r(new CLIFileAttributes(&global, &config, shared.get(), nullptr));
            r->setString(FA::S_URL, "http://fuzz.test/" + std::to_string(i));
            r->setInt64(FA::S_CID, i == 2 ? 0 : 5);
            r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, i == 2);
            r->setBool(FA::S_GOT_SETTINGS, true);
            r->setString(FA::S_STATUS, DWFileState::S_COMPLETE.getName());
            r->setInt64(FA::S_SIZE, 4096);
            r->setString(FA::S_INTEGRITY_SIGNATURE, "sig");
            files.add(r->getKey(), r);
            records.push_back(r);
        }
    }
    ~World() {
        peer->clearFiles();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    CLIEngineTestFakes::CLITestObjectFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
    std::unique_ptr<CLIDownloadManagerTestPeer> peer;
    std::vector<Record> records;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    static World world;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> values;
    for (size_t from = 0; values.size() < 12;) {
        const size_t at = text.find('\n', from);
        values.push_back(
            text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    values.resize(12);
    const uint8_t flags = values[11].empty() ? 0 : static_cast<uint8_t>(values[11][0]);
    // Two first-generation records by content hash, one fragment by version.
    world.records[0]->setString(FA::S_HASH, values[0]);
    world.records[1]->setString(FA::S_HASH, values[1]);
    world.records[2]->setString(FA::S_INTEGRITY_VERSION, values[0]);
    world.records[2]->setString(FA::S_INTEGRITY_MASTER_VERSION, (flags & 2) ? values[1] : "");

    DWData readd("DWP/1.0 CN_CLI_READD");
    const char* const readdHeaders[] = {"Serials", "NumSerial", "Region", "DelayMsec"};
    for (int i = 0; i < 4; ++i) readd.setHeader(readdHeaders[i], values[2 + i]);
    world.peer->dispatch(readd);
    world.peer->processReaddQueue();

    for (const char* method : {"DWP/1.0 CN_CLI_HELPCONNECT", "DWP/1.0 CN_CLI_MEGAHELPCONNECT"}) {
        DWData request(method);
        const char* const names[] = {"CustomerId", "Hash",  "User",
                                     "Address",    "Token", "FragmentId"};
        for (int i = 0; i < 6; ++i) request.setHeader(names[i], values[6 + i]);
        if (flags & 1) request.setInt("NoDwmdMode", 1);
        const Record found = world.peer->validateHelpConnect(request, method);
        if (found && (found->test(FA::S_DONTSHARE) || found->test(FA::S_PEER_RATIO_EXCEEDED)))
            abort();
        world.peer->dispatch(request);
        world.peer->clearFiles();
    }
    std::string drained;
    while (world.shared->queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, drained)) {
    }
    return 0;
}
