// The driver of bench/http_source_bench.py: N HTTP origin sources fetch one file from an origin
// in ranges of a fixed size, handed out in order from one queue as the contigutron would hand
// them to N sources, and write them to a file. Prints the wall time and the throughput.
//
// Usage: CLIHttpSourceBench URL SIZE CONNECTIONS RANGE OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIHttpSource.h"
#include "CLISourcesTestFakes.h"
#include "DWJsonLocking.h"
#include "DWNet.h"

namespace {

using R = CLIDownloadManager::HttpUpdateResult;

class Services : public CLISourcesTestFakes::FakeConnectionServices {
public:
    // Blocks until the shared event set has something or usec microseconds have passed. The events
    // themselves are dropped, since main updates every live source after each wait.
    void wait(int64_t usec) {
        std::list<DWNetEvent> events;
        DWNetEventSetWait(eventSet, usec, events);
    }
};

// The one work list behind all the State objects. next is the first byte not yet handed out and
// only moves forward; range is the longest piece given at a time. There is no lock: main updates
// the sources one after another.
struct Queue {
    int64_t next = 0;
    int64_t size = 0;
    int64_t range = 0;
};

class State : public CLIScheduler::SourceState {
public:
    explicit State(Queue& queue) : SourceState("bench", 0, false, 0), _queue(queue) {}
    // Cuts the next piece off the queue, the last one shortened to fit. With size 150 and range 64
    // the calls give 0+64, 64+64 and 128+22, then false.
    bool getRangeRequest(CLIScheduler::ByteRange& range, bool, int32_t) override {
        if (_queue.next >= _queue.size) return false;
        range = {_queue.next, std::min(_queue.range, _queue.size - _queue.next)};
        _queue.next += range.length;
        return true;
    }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    // A range once handed out is not put back in the queue when it is cancelled.
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int32_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

protected:
    bool _onRecvBlock(int32_t) override { return true; }

private:
    Queue& _queue;
};

// What one source sees as its download. Each connection has its own File with its own State and
// record, while the queue, the descriptor and the written count are shared by reference or value
// among them all.
class File : public CLIHttpSourceFile {
public:
    File(const std::string& url, Queue& queue, int fd, int64_t& written, int connections,
         CLIConnectionServices* services)
        : state(queue),
          _url(url),
          _fd(fd),
          _written(written),
          _connections(connections),
          _services(services) {
        // record and attributes have default initializers, so they exist by the time this body
        // runs, and the URL and size are in place before main builds the source on the same
        // record.
        attributes.setString("originurl", url);
        attributes.setInt64("size", queue.size);
    }
    std::string getUrl() const override { return _url; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    // Nothing to release: the state is a member of this File and goes with it.
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}
    void recordTransfer(const std::string&, int64_t, int64_t, int64_t, int64_t, CLITransferStatus,
                        bool, bool) override {}
    CLIConnectionServices* getConnectionServices() const override { return _services; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t offset, int64_t count, const void* bytes,
               CLIDownloadManager::Source&) override {
        // pwrite takes its own offset, so sources sharing the descriptor can write their ranges in
        // any order. Only a complete write counts; after a short or failed one the total stays
        // below the size and main returns 1.
        if (count > 0 && pwrite(_fd, bytes, static_cast<size_t>(count), offset) == count)
            _written += count;
    }
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    int64_t getHttpSourceCount() const override { return _connections; }
    int getTargetHTTPCount() override { return _connections; }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        return &state;
    }
    bool isSimpleDownloadMode() const override { return false; }
    bool onHTTPSuccess(const DWData&, bool, bool, bool) override { return true; }
    bool handleHttpUpdateResult(CLIDownloadManager::Source*, const R& result) override {
        // Results are compared by address, as OK and NOT_NEEDED are single named objects.
        // NOT_NEEDED is not printed but still returns false, like every result other than OK.
        if (&result != &R::OK && &result != &R::NOT_NEEDED)
            std::fprintf(stderr, "source ended: %s\n", result.toString().c_str());
        return &result == &R::OK;
    }
    void setUnexpectedResponseError(int subError) override {
        std::fprintf(stderr, "unexpected response, sub-error %d\n", subError);
    }
    void setConnectivityError(int) override {}

    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, new DWJsonObject())};
    // Refers into record's data, so record must be declared before it and live as long.
    DWJsonLockingData& attributes = *record->getData();
    State state;

private:
    std::string _url;
    int _fd;
    int64_t& _written;
    int _connections;
    CLIConnectionServices* _services;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL SIZE CONNECTIONS RANGE OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    Queue queue;
    queue.size = std::atoll(argv[2]);
    const int connections = std::atoi(argv[3]);
    queue.range = std::atoll(argv[4]);
    const int fd = open(argv[5], O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // atoll and atoi give 0 for text that is no number, so a malformed argument is turned away
    // here together with zero and negative ones.
    if (fd < 0 || queue.size <= 0 || connections <= 0 || queue.range <= 0) return 2;

    CLIConfig config{"", false};
    Services services;
    CLIHttpSourceServices s;
    s.userAgent = "SkyloomBench/1.0";
    int64_t written = 0;
    // The clock starts before the sources are built, so their setup and connecting count towards
    // the time.
    const auto start = std::chrono::steady_clock::now();
    // The sources keep plain pointers to these Files. Holding them by unique_ptr keeps the
    // addresses fixed while the vector grows, and declaring files first means they outlive the
    // sources.
    std::vector<std::unique_ptr<File>> files;
    std::vector<std::unique_ptr<CLIHttpSource>> sources;
    for (int i = 0; i < connections; ++i) {
        files.push_back(std::make_unique<File>(url, queue, fd, written, connections, &services));
        sources.push_back(std::make_unique<CLIHttpSource>(s, files.back().get(), nullptr, &config,
                                                          false, files.back()->record));
    }
    while (written < queue.size) {
        // Waits at most 1000 microseconds, so the sources are updated about every millisecond even
        // when no event arrives.
        services.wait(1000);
        bool alive = false;
        for (auto& source : sources) {
            if (!source) continue;
            // A true return means the source is finished. It is destroyed at once and its empty
            // slot is skipped from then on.
            if (source->update(true, true))
                source.reset();
            else
                alive = true;
        }
        // With no source left nothing can add to written, and the loop would never end.
        if (!alive) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Sources go before the descriptor is closed, so none is left that could write to it.
    sources.clear();
    close(fd);
    // For example, 1,073,741,824 bytes in 2 seconds print as 512.0 MiB/s.
    std::printf("bytes %lld seconds %.3f MiB/s %.1f\n", static_cast<long long>(written), seconds,
                static_cast<double>(written) / seconds / 1048576.0);
    return written == queue.size ? 0 : 1;
}
