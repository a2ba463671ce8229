// Any host can send a datagram to the Zuri UDP port: parsing one must not crash, a parsed
// message writes back a text that parses to the same class, and no log line quotes more than a
// short escaped piece of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DWStun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string buffer(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<DWStun::Message> message =
        DWStun::Message::createFromBuffer(buffer, "1.2.3.4:5");
    if (!message) return 0;
    DWStun::MappingResponse::castMessage(message.get(), 7, "1.2.3.4:5");
    DWStun::FilteringResponse::castMessage(message.get(), 7, "1.2.3.4:5");
    const std::string text = message->serialize();
    if (text.empty()) return 0;
    std::unique_ptr<DWStun::Message> again = DWStun::Message::createFromBuffer(text, "1.2.3.4:5");
    // A FORWARD that carried a callback writes the callback blocks, which parse as CALLBACK.
    auto* filtering = dynamic_cast<DWStun::FilteringMessage*>(message.get());
    const bool callback = filtering && &filtering->getFilteringType() ==
                                           &DWStun::FilteringMessage::MessageType::CALLBACK;
    const DWStun::MessageType& expected =
        callback ? DWStun::MessageType::CALLBACK : message->getType();
    if (!again || &again->getType() != &expected) abort();
    return 0;
}
