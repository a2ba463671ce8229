// A remote end for the Zuri tests: a plain UDP socket on loopback that reads what a port sends
// it and sends it raw datagrams. Loopback delivers at once; reads still wait (up to 5 s) for
// the datagrams a test expects, so a loaded machine does not fail it.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "DWNet.h"
#include "DWTime.h"

class CLIMegaTestWire {
public:
    CLIMegaTestWire() : _port(DWNetUdpPortOpen("127.0.0.1:0", false)) {}
    ~CLIMegaTestWire() {
        if (_port) DWNetUdpPortClose(_port);
    }
    CLIMegaTestWire(const CLIMegaTestWire&) = delete;
    CLIMegaTestWire& operator=(const CLIMegaTestWire&) = delete;

    bool ok() const { return _port != nullptr; }
    std::string host() const { return DWNetUdpPortGetLocalHost(_port); }
    void send(const std::string& to, const std::string& datagram) {
        DWNetUdpPortSend(_port, to, datagram.data(), static_cast<int>(datagram.size()));
    }
    // Everything waiting, after waiting for at least `atLeast` datagrams.
    std::vector<std::string> read(size_t atLeast = 0) {
        std::vector<std::string> out;
        const int64_t until = DWTime::getEpochTimeUsec() + 5'000'000;
        for (;;) {
            std::string datagram, from;
            while (DWNetUdpPortRecv(_port, datagram, from)) {
                out.push_back(datagram);
                senders.push_back(from);
            }
            if (out.size() >= atLeast || DWTime::getEpochTimeUsec() > until) return out;
            pollfd fd{_port->socket, POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
    }

    std::vector<std::string> senders;

private:
    DWNetUdpPort* _port;
};

// The loopback form of a port's local address ("0.0.0.0:P").
inline std::string CLIMegaLoopbackOf(const std::string& localAddress) {
    return "127.0.0.1:" + std::to_string(DWGetPort(localAddress));
}
