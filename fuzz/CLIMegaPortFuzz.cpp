// Datagrams on the Zuri port come from anyone: random bytes and near-valid packets from random
// senders, mixed with update passes, clock steps and the owners' calls, against a port with a
// few live connections. Nothing may abort, and a pass reports only connections the port has.
// Every address is on loopback, so the answers the port sends stay on this host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CLIMegaPort.h"
#include "FuzzInput.h"

namespace {

std::string loopbackHost(FuzzInput& in) {
    const uint8_t last = in.take<uint8_t>() % 4 + 1;
    const uint16_t port = std::max<uint16_t>(in.take<uint16_t>(), 1);
    return "127.0.0." + std::to_string(last) + ":" + std::to_string(port);
}

std::string peerAddress(FuzzInput& in) {
    return "(lan:udp:" + loopbackHost(in) + ";rstrcone:udp:" + loopbackHost(in) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    DWManualClock clock;
    CLIMegaPort port(nullptr, clock.clock());
    port.update();
    std::vector<CLIMegaSocket*> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(port.openSocket(peerAddress(in), in.take<uint16_t>()));
    std::set<CLIMegaSocket*> received;
    while (!in.done()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                // A packet for a live slot or token, the rest of its bytes from the input.
                std::string datagram(in.take<uint8_t>() % 24, '\0');
                for (char& c : datagram) c = static_cast<char>(in.take<uint8_t>());
                if (datagram.size() >= 4 && !open.empty() && (op & 0x80)) {
                    CLIMegaSocket* s = open[in.take<uint8_t>() % open.size()];
                    datagram[0] = 5;
                    datagram[1] = static_cast<char>(datagram[1] & 7);
                    const uint16_t slot =
                        datagram[1] == CLIMPT_SYN ? in.take<uint16_t>() : s->getOurSlot();
                    CLIMegaWrite16(datagram, 2, slot);
                    if (datagram.size() >= 6 && datagram[1] <= CLIMPT_SYNACK)
                        CLIMegaWrite16(datagram, 4, static_cast<uint16_t>(s->getToken()));
                }
                if (op & 0x40) datagram = "DWP/2.0" + datagram;
                port.processDatagram(datagram, loopbackHost(in), received);
                const std::vector<CLIMegaSocket*> live = port.getSockets();
                for (CLIMegaSocket* s : received)
                    if (std::find(live.begin(), live.end(), s) == live.end()) abort();
                received.clear();
                break;
            }
            case 3:
                clock.advance(int64_t(in.take<uint16_t>()) * (op >> 3) * 100);
                if (port.update() <= 0) abort();
                break;
            case 4:
                if (!open.empty()) {
                    CLIMegaSocket* s = open[in.take<uint8_t>() % open.size()];
                    if (s->getState() == CLIMegaSocket::ESTAB) {
                        const std::string payload(in.take<uint8_t>(), 'p');
                        s->queuedSend(payload.data(), static_cast<int>(payload.size()));
                    }
                    s->m_blastMode = op & 0x10;
                    s->m_throttled = op & 0x20;
                    std::string bytes;
                    int seqNum = 0;
                    while (s->recv(bytes, seqNum)) {
                    }
                    std::vector<CLIMegaSocket::SendFeedback> feedback;
                    s->takeFeedback(feedback);
                    if (op & 0x40) s->clearSendQueue();
                }
                break;
            case 5:
                if (!open.empty() && (op & 0x08)) {
                    const size_t i = in.take<uint8_t>() % open.size();
                    port.closeSocket(open[i]);
                    open.erase(open.begin() + static_cast<long>(i));
                } else if (open.size() < 6) {
                    open.push_back(port.openSocket(peerAddress(in), in.take<uint16_t>()));
                }
                break;
            case 6:
                port.setRateLimit(in.take<uint16_t>() * int64_t(op >> 4));
                break;
            case 7: {
                std::string text, sender;
                while (port.popStunMessage(text, sender)) {
                }
                break;
            }
        }
    }
    for (CLIMegaSocket* s : open) port.closeSocket(s);
    return 0;
}
