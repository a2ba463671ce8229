// The content host's answer to a domain check is outside input: whatever its status, its
// Cache-Control and its customer-origin headers, the check ends (valid, invalid or failed)
// without a crash, a valid customer origin has a positive block size that is a whole number of
// units and a positive connection count, and the cache answers the same until its entry expires.
//
// Input: one byte of flags (1: a customer origin), eight bytes of the time the cache is asked
// again after, then the content host's replies separated by "~~~\n".
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIValidDomains.h"
#include "DWLog.h"
#include "FuzzInput.h"
#include "FuzzScriptedServer.h"

namespace {

using Status = CLIValidDomains::Status;
using Result = CLIValidDomains::CustomerOriginValidationResult;

struct World {
    World()
        : configuration("ContentHostBaseUrl=http://" + server.address() +
                            "\nConfigurationHostName=config.example.test\n",
                        false),
          global(configuration) {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        global.setString(CLIGlobalData::guid, "0123456789abcdef0123456789abcdef");
        global.setString(CLIGlobalData::userAgent, "FuzzAgent/1");
    }
    FuzzScriptedServer server;
    CLIConfig configuration;
    CLIGlobalData global;
};

void checkSettings(const Status& status, const Result* settings) {
    if (&status != &Status::S_VALID || !settings) return;
    if (settings->hashBlockSize <= 0 ||
        settings->hashBlockSize % CLIValidDomains::S_HASH_BLOCK_UNIT != 0 ||
        settings->maxConnections <= 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    FuzzInput input{data, size};
    const bool customer = input.take<uint8_t>() & 1;
    const int64_t later = input.take<int64_t>();
    world.server.script(FuzzScriptedServer::split(
        std::string(reinterpret_cast<const char*>(data) + input.at, size - input.at)));
    int64_t now = 1700000000000000;
    CLIValidDomains domains(&world.configuration, &world.global, nullptr, [&now] { return now; });
    const std::string domain = "media.shop.test";
    const Result* settings = nullptr;
    const Status* status = &domains.determineValidationResult(domain, customer, &settings);
    for (int round = 0; round < 400 && status == &Status::S_UNKNOWN; ++round) {
        domains.update(customer);
        status = &domains.determineValidationResult(domain, customer, &settings);
        if (status == &Status::S_UNKNOWN) usleep(1000);
    }
    checkSettings(*status, settings);
    if (status == &Status::S_UNKNOWN || status == &Status::S_FAILED) return 0;
    // From the cache while the entry lasts; an expired one starts a new question.
    if (later > 0) now += later % (int64_t{1} << 50);
    const Status& again = domains.determineValidationResult(domain, customer, &settings);
    if (&again != status && &again != &Status::S_UNKNOWN && &again != &Status::S_FAILED) abort();
    checkSettings(again, settings);
    return 0;
}
