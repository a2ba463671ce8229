// DWStun: the datagrams of the NAT probe on the Zuri UDP port, and the NAT types its result is
// expressed in. Each datagram is one or more DWData heads whose start line is "DWP/2.0 " and the
// message type:
//
//   mapping request    DWP/2.0 STUN           token, delay (only when above 0)
//   mapping answer     DWP/2.0 STUN_RESPONSE  token, to (the requester as the server saw it)
//   filtering request  DWP/2.0 FORWARD        to = first server
//                      DWP/2.0 FORWARD        to = second server      (inner)
//                      DWP/2.0 CALLBACK       token                   (callback)
//   filtering answer   DWP/2.0 CALLBACK       token
//
// The blocks of a filtering request follow each other directly; the empty line ends each. No
// sockets here: the NAT traversal code sends and receives. Warnings go to CLI_NAT; those that
// quote a datagram show a short escaped prefix and are throttled to one a second.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "DWClock.h"
#include "DWData.h"
#include "DWEnumeration.h"

namespace DWStun {

class MessageType : public DWEnumeration {
public:
    explicit MessageType(const std::string& name) : DWEnumeration(name) {}
    static const MessageType STUN;           // mapping request
    static const MessageType STUN_RESPONSE;  // mapping answer
    static const MessageType FORWARD;        // filtering request
    static const MessageType CALLBACK;       // filtering answer
};

// Ids from a counter in creation order: unknown 0, fw 1, symmetric 2, rstrstatic 3,
// fullstatic 4, rstrcone 5, fullcone 6. The full name is the name and ":udp".
class UdpNatType : public DWEnumerationWithId<unsigned short> {
public:
    explicit UdpNatType(const std::string& name);
    const std::string& getFullName() const { return m_fullName; }
    // The value of a full name ("fullcone:udp"), or null.
    static const UdpNatType* fromFullName(const std::string& fullName);

    static const UdpNatType UNKNOWN;
    static const UdpNatType FW;
    static const UdpNatType SYMMETRIC;
    static const UdpNatType RSTRSTATIC;
    static const UdpNatType FULLSTATIC;
    static const UdpNatType RSTRCONE;
    static const UdpNatType FULLCONE;

private:
    const std::string m_fullName;
};

class Message {
public:
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    virtual std::string serialize() const;
    const MessageType& getType() const { return *m_type; }
    const DWData& getMessage() const { return m_message; }
    // The Token header as a decimal number; 0 when absent or not numeric.
    int32_t getToken() const;

    // Parses a received datagram; sender is the peer's "ip:port" for the log. Null (and a
    // warning) when it cannot be used. A FORWARD datagram always gives a FilteringMessage whose
    // filtering type says whether it is usable.
    static std::unique_ptr<Message> createFromBuffer(const std::string& buffer,
                                                     const std::string& sender);

    // The clock of the one-a-second limit on warnings that quote a datagram.
    static void setLogClock(DWClock clock);

protected:
    explicit Message(const MessageType& type);
    Message(const MessageType& type, const DWData& message);

    const MessageType* m_type;
    DWData m_message;
};

class MappingMessage : public Message {
public:
    // Token always; Delay only when delay is above 0.
    MappingMessage(int32_t token, int64_t delay);
    explicit MappingMessage(const DWData& message) : Message(MessageType::STUN, message) {}
};

class MappingResponse : public Message {
public:
    explicit MappingResponse(const DWData& message)
        : Message(MessageType::STUN_RESPONSE, message) {}
    // The message as an answer to the request with expectedToken: null for null, for another
    // kind of message, a token that differs or an empty To header (with a warning).
    static MappingResponse* castMessage(Message* message, int32_t expectedToken,
                                        const std::string& sender);
};

class FilteringResponse : public Message {
public:
    explicit FilteringResponse(const DWData& message) : Message(MessageType::CALLBACK, message) {}
    // As MappingResponse::castMessage, without the To test.
    static FilteringResponse* castMessage(Message* message, int32_t expectedToken,
                                          const std::string& sender);
};

class FilteringMessage : public Message {
public:
    class MessageType : public DWEnumeration {
    public:
        explicit MessageType(const std::string& name) : DWEnumeration(name) {}
        static const MessageType CALLBACK;
        static const MessageType FORWARD;
        static const MessageType BAD_MESSAGE;
    };

    FilteringMessage(const std::string& firstServer, const std::string& secondServer,
                     int32_t token);
    // The parsing form: outer is the first block, offset where it ended in buffer.
    FilteringMessage(const DWData& outer, const std::string& buffer, size_t offset,
                     const std::string& sender);
    ~FilteringMessage() override;

    // FORWARD: outer, inner and callback; CALLBACK: inner and callback; BAD_MESSAGE: a warning
    // and an empty text.
    std::string serialize() const override;

    const DWData& getInner() const { return m_inner; }
    const DWData& getCallback() const { return m_callback; }
    const MessageType& getFilteringType() const { return *m_filteringType; }

private:
    DWData m_inner;
    DWData m_callback;
    const MessageType* m_filteringType;
};

}  // namespace DWStun
