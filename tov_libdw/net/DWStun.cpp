/*
 * Turns the NAT probe's messages into datagram text and received datagrams back into message
 * objects. createFromBuffer parses the first block, picks the class by the end of its start line
 * and hands the filtering kind the whole buffer, where more blocks may follow. The castMessage
 * functions then match an answer to its request by token. Message types are static objects, NAT
 * types can be looked up by full name, and the warnings that quote received bytes share one
 * mutex-guarded throttle for the process.
 */
#include "DWStun.h"

#include <mutex>
#include <unordered_map>

#include "DWLog.h"
#include "DWStrUtils.h"

#define CH DWLogCh::CLI_NAT

namespace DWStun {

const MessageType MessageType::STUN("STUN");
const MessageType MessageType::STUN_RESPONSE("STUN_RESPONSE");
const MessageType MessageType::FORWARD("FORWARD");
const MessageType MessageType::CALLBACK("CALLBACK");

// FilteringMessage points to one of these and serialize compares addresses, so a second object
// with the same name would not count as equal. Inside that class the plain name MessageType means
// this nested type, which is why the datagram types are written DWStun::MessageType there.
const FilteringMessage::MessageType FilteringMessage::MessageType::CALLBACK("CALLBACK");
const FilteringMessage::MessageType FilteringMessage::MessageType::FORWARD("FORWARD");
const FilteringMessage::MessageType FilteringMessage::MessageType::BAD_MESSAGE("BAD_MESSAGE");

namespace {

// The trailing space belongs to the start line: with "STUN" it gives "DWP/2.0 STUN".
const char* const S_PREFIX = "DWP/2.0 ";
const char* const S_TOKEN = "Token";
const char* const S_DELAY = "Delay";
const char* const S_TO = "To";

// Zero-initialised before any value below is constructed; the values take ids in order.
unsigned short s_nextNatId;

// A function-local map exists from the first call on, so static NAT values can register themselves
// whatever the order in which static objects are constructed.
std::unordered_map<std::string, const UdpNatType*>& natTypesByFullName() {
    static std::unordered_map<std::string, const UdpNatType*> map;
    return map;
}

bool endsWithI(const std::string& text, const char* suffix) {
    return DWEndsWithI(text, suffix, std::char_traits<char>::length(suffix));
}

// Any host can send these datagrams: a log line shows at most their first 64 bytes, with
// control bytes escaped, and at most one such line a second.
const size_t S_QUOTED_BYTES = 64;
const int64_t S_QUOTE_INTERVAL_USEC = 1000000;

// The backslash is doubled so that an escape made here cannot be confused with the same characters
// in the datagram: byte 0x1b gives "\x1b", a literal backslash gives two. Bytes from 0x80 up pass
// unchanged. The 64 input bytes grow to at most 256 characters, plus "..." when something was cut
// off.
std::string quoteDatagram(const std::string& buffer) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const size_t n = std::min(buffer.size(), S_QUOTED_BYTES);
    for (size_t i = 0; i < n; ++i) {
        // With a signed char, bytes from 0x80 up would be negative, pass the control test below
        // and index hex before its start.
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (buffer.size() > n) out += "...";
    return out;
}

// Shared by all threads that log, with every field guarded by lock. lastUsec has a meaning only
// while logged is true, so the first line goes out whatever the clock reads.
struct QuoteThrottle {
    std::mutex lock;
    DWClock clock = DWSystemClock();
    int64_t lastUsec = 0;
    bool logged = false;
    uint64_t leftOut = 0;
};

QuoteThrottle& quoteThrottle() {
    static QuoteThrottle throttle;
    return throttle;
}

// Logs the line unless another one went out less than a second ago; the next line that goes
// out says how many were left out in between.
void warnQuotingDatagram(const std::string& line) {
    // Tested before any counting, so lines dropped because the level is off do not show up in
    // leftOut.
    if (!DWLog::isEnabled(CH, DWLog::WARN)) return;
    QuoteThrottle& throttle = quoteThrottle();
    std::string text = line;
    {
        std::lock_guard<std::mutex> guard(throttle.lock);
        const int64_t now = throttle.clock();
        // With the last line at 5000000, one at 5999999 is counted and dropped, one at 6000000
        // goes out. When the clock was set back, now is below lastUsec and the line goes out too;
        // without that test the negative difference would hold warnings back until the clock
        // caught up.
        if (throttle.logged && now - throttle.lastUsec < S_QUOTE_INTERVAL_USEC &&
            now >= throttle.lastUsec) {
            ++throttle.leftOut;
            return;
        }
        if (throttle.leftOut)
            text += " (" + std::to_string(throttle.leftOut) + " similar lines left out)";
        throttle.logged = true;
        throttle.lastUsec = now;
        throttle.leftOut = 0;
    }
    // Outside the locked block, so other threads do not wait on the lock while the logger works.
    DW_LOG_WARN(CH, text);
}

// Header values (To) are outside text too.
std::string escapeValue(const std::string& text) {
    return quoteDatagram(text);
}

}  // namespace

// The base takes the next id, then the object registers its own address. An instance therefore has
// to live as long as the look-ups do, as the static ones below do, and a second one with the same
// name would replace the first in the map.
UdpNatType::UdpNatType(const std::string& name)
    : DWEnumerationWithId<unsigned short>(s_nextNatId++, name), m_fullName(name + ":udp") {
    natTypesByFullName()[m_fullName] = this;
}

// The match is exact and case-sensitive: "fullcone:udp" is found, "FULLCONE:udp" and plain
// "fullcone" give null.
const UdpNatType* UdpNatType::fromFullName(const std::string& fullName) {
    const auto& map = natTypesByFullName();
    auto it = map.find(fullName);
    return it == map.end() ? nullptr : it->second;
}

// Creation order gives the ids.
const UdpNatType UdpNatType::UNKNOWN("unknown");
const UdpNatType UdpNatType::FW("fw");
const UdpNatType UdpNatType::SYMMETRIC("symmetric");
const UdpNatType UdpNatType::RSTRSTATIC("rstrstatic");
const UdpNatType UdpNatType::FULLSTATIC("fullstatic");
const UdpNatType UdpNatType::RSTRCONE("rstrcone");
const UdpNatType UdpNatType::FULLCONE("fullcone");

// ---------------------------------------------------------------------------------------------

Message::Message(const MessageType& type) : m_type(&type), m_message(S_PREFIX + type.toString()) {}

// Only the address of the type is kept, so the type object must outlive the message.
Message::Message(const MessageType& type, const DWData& message)
    : m_type(&type), m_message(message) {}

Message::~Message() = default;

std::string Message::serialize() const {
    return m_message.serialize();
}

// The header is read as 64 bits and cut to the low 32, so 4294967301 comes back as 5.
int32_t Message::getToken() const {
    return static_cast<int32_t>(m_message.getInt64(S_TOKEN));
}

// An empty clock restores the system clock. Clearing logged makes the old lastUsec, which came
// from another clock, irrelevant: the next warning goes out at once.
void Message::setLogClock(DWClock clock) {
    QuoteThrottle& throttle = quoteThrottle();
    std::lock_guard<std::mutex> guard(throttle.lock);
    throttle.clock = clock ? std::move(clock) : DWSystemClock();
    throttle.logged = false;
    throttle.leftOut = 0;
}

// Only the end of the start line decides, ignoring case; "STUN" before "STUN_RESPONSE" is safe
// as the one does not end the other.
std::unique_ptr<Message> Message::createFromBuffer(const std::string& buffer,
                                                   const std::string& sender) {
    DWData first;
    // The count of bytes consumed doubles as the result: 0 means failure, otherwise it is the
    // offset at which the next block of a filtering request starts.
    const size_t used = DWData::deserialize(buffer, first, false);
    if (used == 0) {
        warnQuotingDatagram("Received malformed packet from '" + sender +
                            "', ignoring: " + quoteDatagram(buffer));
        return nullptr;
    }
    const std::string& line = first.getStartLine();
    if (endsWithI(line, "STUN")) return std::make_unique<MappingMessage>(first);
    if (endsWithI(line, "STUN_RESPONSE")) return std::make_unique<MappingResponse>(first);
    if (endsWithI(line, "FORWARD"))
        return std::make_unique<FilteringMessage>(first, buffer, used, sender);
    if (endsWithI(line, "CALLBACK")) return std::make_unique<FilteringResponse>(first);
    warnQuotingDatagram("Received unrecognized message '" + quoteDatagram(line) + "' from '" +
                        sender + "', ignoring");
    return nullptr;
}

MappingMessage::MappingMessage(int32_t token, int64_t delay) : Message(MessageType::STUN) {
    m_message.setInt(S_TOKEN, token);
    if (delay > 0) m_message.setInt64(S_DELAY, delay);
}

// The result is the same object as message, not a copy, so it is valid only while the caller keeps
// that message alive.
MappingResponse* MappingResponse::castMessage(Message* message, int32_t expectedToken,
                                              const std::string& sender) {
    // A message of another kind is no answer at all (and must not be cast blindly).
    MappingResponse* response = dynamic_cast<MappingResponse*>(message);
    if (!response) return nullptr;
    const int32_t token = response->getToken();
    if (token != expectedToken) {
        DW_LOG_WARN(CH, "Received STUN_RESPONSE from '" + sender + "' with incorrect token #" +
                            std::to_string(token) + " (expecting #" +
                            std::to_string(expectedToken) + "), ignoring.");
        return nullptr;
    }
    const std::string to = response->getMessage().getHeader(S_TO);
    if (to.empty()) {
        DW_LOG_WARN(CH, "Received STUN_RESPONSE from '" + sender + "' to invalid host '" +
                            escapeValue(to) + "', ignoring.");
        return nullptr;
    }
    return response;
}

// As above, the result points into the caller's message. A null message also ends at the cast,
// since dynamic_cast of null gives null.
FilteringResponse* FilteringResponse::castMessage(Message* message, int32_t expectedToken,
                                                  const std::string& sender) {
    FilteringResponse* response = dynamic_cast<FilteringResponse*>(message);
    if (!response) return nullptr;
    const int32_t token = response->getToken();
    if (token != expectedToken) {
        DW_LOG_WARN(CH, "Received CALLBACK from '" + sender + "' with incorrect token #" +
                            std::to_string(token) + " (expecting #" +
                            std::to_string(expectedToken) + "), ignoring.");
        return nullptr;
    }
    return response;
}

// ---------------------------------------------------------------------------------------------

FilteringMessage::FilteringMessage(const std::string& firstServer, const std::string& secondServer,
                                   int32_t token)
    : Message(DWStun::MessageType::FORWARD),
      m_inner(S_PREFIX + DWStun::MessageType::FORWARD.toString()),
      m_callback(S_PREFIX + DWStun::MessageType::CALLBACK.toString()),
      m_filteringType(&MessageType::FORWARD) {
    // Three blocks, two destinations, one token. The token goes into the callback block alone, so
    // getToken, which reads the outer block, does not return it.
    m_message.setHeader(S_TO, firstServer);
    m_inner.setHeader(S_TO, secondServer);
    m_callback.setInt(S_TOKEN, token);
}

//   outer  DWP/2.0 FORWARD ... \r\n\r\n     (parsed by createFromBuffer, ends at offset)
//   inner  DWP/2.0 FORWARD ... \r\n\r\n  -> callback block follows: FORWARD
//          DWP/2.0 CALLBACK ...          -> the inner block is the callback: CALLBACK
//          anything else                 -> BAD_MESSAGE
FilteringMessage::FilteringMessage(const DWData& outer, const std::string& buffer, size_t offset,
                                   const std::string& sender)
    : Message(DWStun::MessageType::FORWARD, outer), m_filteringType(&MessageType::BAD_MESSAGE) {
    // substr throws when its start lies past the end, hence the test. From here on, offsets count
    // from the start of rest.
    const std::string rest = offset < buffer.size() ? buffer.substr(offset) : std::string();
    const size_t innerUsed = DWData::deserialize(rest, m_inner, false);
    // The type was set to BAD_MESSAGE by the initialiser, so each early return leaves the message
    // marked unusable without further work.
    if (innerUsed == 0) {
        DW_LOG_WARN(CH, "FORWARD STUN request from '" + sender +
                            "' failed first deserialization. Ignoring.");
        return;
    }
    const std::string& line = m_inner.getStartLine();
    if (endsWithI(line, "FORWARD")) {
        if (DWData::deserialize(rest.substr(innerUsed), m_callback, false) == 0) {
            DW_LOG_WARN(CH, "Malformed FORWARD STUN request from '" + sender +
                                "', encapsulated callback request failed deserialization. "
                                "Ignoring.");
            return;
        }
        // Set only after the callback block has parsed, so a FORWARD type implies that all three
        // blocks are filled.
        m_filteringType = &MessageType::FORWARD;
    } else if (endsWithI(line, "CALLBACK")) {
        m_filteringType = &MessageType::CALLBACK;
        // The single block serves as both, so getCallback gives the token block for either usable
        // type.
        m_callback = m_inner;
    } else {
        DW_LOG_WARN(CH, "Malformed FORWARD STUN request from '" + sender +
                            "', encapsulated request getMethod wasn't recognized. Ignoring.");
    }
}

FilteringMessage::~FilteringMessage() = default;

// The blocks are joined with nothing between them, in the order in which the parsing constructor
// reads them back.
std::string FilteringMessage::serialize() const {
    if (m_filteringType == &MessageType::FORWARD)
        return m_message.serialize() + m_inner.serialize() + m_callback.serialize();
    if (m_filteringType == &MessageType::CALLBACK)
        return m_inner.serialize() + m_callback.serialize();
    DW_LOG_WARN(CH, "Malformed FORWARD STUN request processed!");
    return std::string();
}

}  // namespace DWStun
