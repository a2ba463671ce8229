// The download manager's command queue carries what the control node sends (forwarded by the
// control-plane thread) and what local producers post: any text on the queue is parsed and
// dispatched to its handler, with the two records' downloads open or not, without a crash.
//
// Input: one byte of flags (1: the downloads are open; 2: the manager counts as offline), then
// queue entries separated by NUL, each taken in one pass as the manager's thread takes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIEngineFuzzWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    static CLIEngineFuzzWorld world;
    const uint8_t flags = data[0];
    world.global.setBool(CLIGlobalData::connectedToCn, (flags & 2) == 0);
    if (flags & 1) world.openDownloads();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t from = 0; from <= text.size();) {
        size_t end = text.find('\0', from);
        if (end == std::string::npos) end = text.size();
        world.shared->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
                                    text.substr(from, end - from));
        from = end + 1;
    }
    world.peer->processCommands();
    world.clear();
    return 0;
}
