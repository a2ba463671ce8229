// A loopback server for targets whose input arrives over connections: every request it reads on
// any connection is answered by the next scripted reply ("@PORT@" in it becomes the server's
// port); after the last reply the server ends its side of every connection it then answers. An HTTP
// request is its head and the body its Content-Length names; anything else (a SOCKS request, a
// TLS hello) is one request as it arrives. A greeting script sends its first reply as soon as a
// connection is accepted, as a control node speaks first. Serves on a thread of its own until
// destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FuzzScriptedServer {
public:
    FuzzScriptedServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listen, 64) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            abort();
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FuzzScriptedServer() {
        m_stop = true;
        m_thread.join();
        for (const Connection& c : m_connections) close(c.fd);
        close(m_listen);
    }
    FuzzScriptedServer(const FuzzScriptedServer&) = delete;
    FuzzScriptedServer& operator=(const FuzzScriptedServer&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // The replies of the next exchange; connections of an earlier one are closed first.
    void script(const std::vector<std::string>& replies, bool greet = false) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_greet = greet;
        m_replies = replies;
        for (std::string& reply : m_replies)
            for (size_t at = reply.find("@PORT@"); at != std::string::npos;
                 at = reply.find("@PORT@", at))
                reply.replace(at, 6, std::to_string(m_port));
        m_next = 0;
        ++m_generation;
    }

    // The input split at every "~~~\n": one reply each.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> parts;
        size_t from = 0;
        for (;;) {
            const size_t at = text.find("~~~\n", from);
            parts.push_back(text.substr(from, at == std::string::npos ? at : at - from));
            if (at == std::string::npos) return parts;
            from = at + 4;
        }
    }

private:
    struct Connection {
        int fd;
        unsigned generation;
        std::string buffer;
    };

    // The length of the first whole request in buffer, or 0.
    static size_t requestLength(const std::string& buffer) {
        if (buffer.empty()) return 0;
        if (!std::isalpha(static_cast<unsigned char>(buffer[0]))) return buffer.size();
        const size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        size_t body = 0;
        std::string head = buffer.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos) body = std::strtoul(head.c_str() + field + 17, nullptr, 10);
        if (buffer.size() < end + 4 + body) return 0;
        return end + 4 + body;
    }

    void serve() {
        while (!m_stop) {
            unsigned generation;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                generation = m_generation;
            }
            for (size_t i = m_connections.size(); i-- > 0;) {
                if (m_connections[i].generation == generation) continue;
                close(m_connections[i].fd);
                m_connections.erase(m_connections.begin() + static_cast<long>(i));
            }
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Connection& c : m_connections) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                // Accepted after the script that its client was started for.
                bool greet = false;
                if (fd >= 0) {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_connections.push_back({fd, m_generation, ""});
                    greet = m_greet;
                }
                if (greet) answer(fd);
            }
            for (size_t i = fds.size() - 1; i >= 1; --i) {
                if (!fds[i].revents) continue;
                Connection& c = m_connections[i - 1];
                char chunk[65536];
                const ssize_t got = recv(c.fd, chunk, sizeof(chunk), 0);
                bool keep = got > 0;
                if (keep) c.buffer.append(chunk, static_cast<size_t>(got));
                for (size_t length; keep && (length = requestLength(c.buffer)) != 0;) {
                    c.buffer.erase(0, length);
                    keep = answer(c.fd);
                }
                if (!keep) {
                    close(c.fd);
                    m_connections.erase(m_connections.begin() + static_cast<long>(i - 1));
                }
            }
        }
    }

    // False when the connection is to close. Past the last reply the write side ends, so that a
    // body without a length ends and what the peer still sends is read, not answered by a reset.
    bool answer(int fd) {
        std::string reply;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_next >= m_replies.size()) return false;
            reply = m_replies[m_next++];
            last = m_next == m_replies.size();
        }
        for (size_t at = 0; at < reply.size();) {
            const ssize_t sent = send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += static_cast<size_t>(sent);
        }
        if (last) shutdown(fd, SHUT_WR);
        return true;
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_replies;
    size_t m_next = 0;
    unsigned m_generation = 0;
    bool m_greet = false;
    std::vector<Connection> m_connections;
};
