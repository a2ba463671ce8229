// A TCP source frames heads that a peer may cut anywhere: fed over a real loopback connection
// in pieces whose sizes the input picks, the head it frames and the bytes left after it must be
// what one parse of the whole text gives, unless the garbage rule or the head limit reset it.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CLIDownloadManager_TCPSource.h"
#include "CLIFileAttributes.h"
#include "CLISourcesTestFakes.h"
#include "DWNet.h"

namespace {

class NoFile : public CLITcpSourceFile {
public:
    std::string getUrl() const override { return "http://fuzz.test/f"; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}
    void recordTransfer(const std::string&, int64_t, int64_t, int64_t, int64_t, CLITransferStatus,
                        bool, bool) override {}
    CLIConnectionServices* getConnectionServices() const override { return services; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t, int64_t, const void*, CLIDownloadManager::Source&) override {}
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    CLIConnectionServices* services = nullptr;
};

class FuzzSource : public CLIDownloadManager::TCPSource {
public:
    FuzzSource(CLITcpSourceFile* file, std::string host)
        : TCPSource(nullptr, file, nullptr, 0,
                    boost::shared_ptr<CLIFileAttributes>(
                        new CLIFileAttributes(nullptr, nullptr, nullptr, nullptr))),
          host(std::move(host)) {}
    ~FuzzSource() override { _reset(ResetType::FULL); }
    bool update(bool, bool) override { return false; }
    std::string getName() const override { return "fuzz"; }
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return false; }
    void stopDownloading() override {}
    std::unique_ptr<DWProxyConnector> createConnector(bool) override {
        ++connectorsMade;
        return std::make_unique<DWProxyConnector>("", host, nullptr, nullptr, false, false);
    }
    using TCPSource::_gotResponse;
    using TCPSource::_openSocket;
    using TCPSource::_reset;
    std::string host;
    int connectorsMade = 0;
};

struct World {
    World() : port(DWNetTcpPortOpen("127.0.0.1:0")) {
        file.services = &services;
        source = std::make_unique<FuzzSource>(&file, DWNetTcpPortGetLocalHost(port));
    }
    // The origin's side of the source's connection, connecting it when needed.
    DWNetTcpSocket* remote() {
        if (source->getSocket() && origin) return origin;
        if (origin) DWNetTcpSocketClose(origin);
        origin = nullptr;
        if (!source->getSocket()) source->_openSocket(true, source->host);
        if (!source->getSocket()) return nullptr;
        // Connections a garbage reset opened and the next reset closed may still wait here.
        const std::string local = DWNetTcpSocketGetLocalHost(source->getSocket());
        for (int i = 0; i < 100000 && !origin; ++i) {
            DWNetTcpSocket* accepted = DWNetTcpPortAccept(port);
            if (!accepted) {
                sched_yield();
                continue;
            }
            if (DWNetTcpSocketGetRemoteHost(accepted) == local)
                origin = accepted;
            else
                DWNetTcpSocketClose(accepted);
        }
        return origin;
    }
    CLISourcesTestFakes::FakeConnectionServices services;
    NoFile file;
    DWNetTcpPort* port;
    DWNetTcpSocket* origin = nullptr;
    std::unique_ptr<FuzzSource> source;
};

// Bytes of the empty heads that lead text: the source drops them as it frames, so they never
// count in its buffer.
size_t leadingEmptyHeads(const std::string& text) {
    DWData head;
    size_t used = 0;
    for (;;) {
        const size_t n = DWData::deserialize(text.substr(used), head, true);
        if (n == 0 || !head.isEmpty()) return used;
        used += n;
    }
}

World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    World& w = world();
    const size_t chunk = 1 + data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // A fresh connection each time: no byte of an earlier input is still on its way.
    w.source->_reset(CLIDownloadManager::TCPSource::ResetType::FULL);
    DWNetTcpSocket* origin = w.remote();
    if (!origin) abort();
    const int connectors = w.source->connectorsMade;

    bool framed = false;
    size_t fed = 0;
    for (size_t at = 0; at < text.size() && !framed; at += chunk) {
        std::string piece = text.substr(at, chunk);
        fed += piece.size();
        while (!piece.empty() && DWNetTcpSocketIsAlive(origin))
            DWNetTcpSocketSendString(origin, piece);
        // Read until every byte sent so far arrived, a head was framed or the source reset.
        const size_t dropped = leadingEmptyHeads(text.substr(0, fed));
        for (int i = 0; i < 2000; ++i) {
            if (w.source->_gotResponse()) {
                framed = true;
                break;
            }
            if (w.source->connectorsMade != connectors) return 0;
            if (w.source->getRecvBuffer().size() + dropped >= fed) break;
            sched_yield();
        }
    }
    if (!framed) return 0;
    // One parse of the text, which like the source passes over heads with nothing in them.
    DWData whole;
    size_t used = 0;
    for (;;) {
        const size_t n = DWData::deserialize(text.substr(used, fed - used), whole, true);
        if (n == 0) abort();
        used += n;
        if (!whole.isEmpty()) break;
    }
    if (w.source->getResponse().serialize() != whole.serialize()) abort();
    // What followed the head and has arrived stays, in order.
    const std::string& rest = w.source->getRecvBuffer();
    if (rest.size() > fed - used || text.compare(used, rest.size(), rest) != 0) abort();
    return 0;
}
