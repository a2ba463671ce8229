// The prompt program's end of the agent's socket: one connection, at most one request read and
// one answer sent.
//
//   address   "@<name>": an AF_UNIX SOCK_SEQPACKET socket in the abstract namespace, "@" standing
//             for the leading NUL byte of the address
//   connect   once, no retry; kept only when the listener runs as this process's user (an
//             abstract name belongs to no folder, so any user could have taken it)
//   request   one message, read whole: its length first (MSG_PEEK | MSG_TRUNC), since the socket
//             drops what a short read leaves of a message
//   answer    one message of exactly its length, also when empty
#pragma once

#include <string>

class UIPromptChannel {
public:
    // The longest request read; a longer one is cut there.
    static constexpr size_t S_MAX_REQUEST_BYTES = 1 << 20;

    UIPromptChannel() = default;
    ~UIPromptChannel();
    UIPromptChannel(const UIPromptChannel&) = delete;
    UIPromptChannel& operator=(const UIPromptChannel&) = delete;

    // False (logged) when the address is not of the form above, nobody listens there, or the
    // listener is another user's.
    bool connect(const std::string& address);
    bool isOpen() const { return m_socket >= 0; }
    // The next message; false when none could be read (a zero-length message reads as empty
    // and true).
    bool readRequest(std::string& request);
    // False (logged) when the message could not be sent whole.
    bool sendAnswer(const std::string& answer);
    void close();

private:
    int m_socket = -1;
};
