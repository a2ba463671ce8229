// Response heads come from any origin or proxy: a head judged by the HTTP source, for a request
// the input picks, must end in an outcome without crashing; Content-Range texts must parse to a
// range inside the total whenever they are accepted.
//
// Input: one byte picking the request, then the head text (a Content-Range value after a NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CLIFileAttributes.h"
#include "CLIHttpSource.h"
#include "CLISourcesTestFakes.h"
#include "DWJsonLocking.h"

namespace {

using R = CLIDownloadManager::HttpUpdateResult;

class FuzzFile : public CLIHttpSourceFile {
public:
    FuzzFile() { record->setInt64(DWFileAttributes::S_SIZE, 100); }
    std::string getUrl() const override { return "http://fuzz.test/f"; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}
    void recordTransfer(const std::string&, int64_t, int64_t, int64_t, int64_t, CLITransferStatus,
                        bool, bool) override {}
    CLIConnectionServices* getConnectionServices() const override { return services; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t, int64_t, const void*, CLIDownloadManager::Source&) override {}
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    int64_t getHttpSourceCount() const override { return 1; }
    int getTargetHTTPCount() override { return 1; }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        return nullptr;
    }
    bool isSimpleDownloadMode() const override { return false; }
    bool onHTTPSuccess(const DWData&, bool, bool, bool) override { return true; }
    bool handleHttpUpdateResult(CLIDownloadManager::Source*, const R& r) override {
        return &r == &R::OK;
    }
    void setUnexpectedResponseError(int subError) override {
        if (subError < 1 || subError > 18) abort();
    }
    void setConnectivityError(int subError) override {
        if (subError < 0 || subError > 1) abort();
    }
    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, nullptr)};
    CLIConnectionServices* services = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    static CLISourcesTestFakes::FakeConnectionServices services;
    static FuzzFile file;
    static CLIHttpSourceServices s{nullptr, nullptr, "", nullptr, "ua", "g"};
    file.services = &services;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = text.find('\0');

    int64_t first = 0, last = 0, total = 0;
    bool workaround = (data[0] & 1) != 0;
    const std::string range = nul == std::string::npos ? text : text.substr(nul + 1);
    if (CLIHttpSource::parseContentRange(range, first, last, total, workaround) &&
        !(0 <= first && first <= last && last < total))
        abort();

    const std::string head = text.substr(0, nul);
    // A redirect would connect to the host it names.
    if (head.find(" 30") != std::string::npos) return 0;
    // No URL: the source never connects, and a followed redirect has nowhere to go.
    CLIHttpSource source(s, &file, nullptr, nullptr, false, file.record);
    const int64_t start = (data[0] >> 1) & 1 ? 0 : 50;
    const int64_t length = (data[0] >> 2) & 1 ? 50 : -1;
    source.holdResponse(head + "\r\n\r\n", start, length);
    source.handleResponseHead();
    return 0;
}
