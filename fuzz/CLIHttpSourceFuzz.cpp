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

#include "CLIHttpSource.h"
#include "CLISourcesTestFakes.h"
#include "DWJsonLocking.h"

namespace {

using R = CLIDownloadManager::HttpUpdateResult;

class FuzzFile : public CLIHttpSourceFile {
public:
    FuzzFile() : attributes(new DWJsonObject()) { attributes.setInt64("size", 100); }
    std::string getUrl() const override { return "http://fuzz.test/f"; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t, int64_t, const char*, CLIDownloadManager::TCPSource*) override {}
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}
    DWJsonLockingData* getAttributes() override { return &attributes; }
    int64_t getHttpSourceCount() const override { return 1; }
    int getTargetHTTPCount() override { return 1; }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::TCPSource*) override {
        return nullptr;
    }
    bool isSimpleDownload() const override { return false; }
    bool onHTTPSuccess(const DWData&, bool, bool, bool) override { return true; }
    bool handleHttpUpdateResult(CLIDownloadManager::TCPSource*, const R& r) override {
        return &r == &R::OK;
    }
    void setUnexpectedResponseError(int subError) override {
        if (subError < 1 || subError > 18) abort();
    }
    void setConnectivityError(int subError) override {
        if (subError < 0 || subError > 1) abort();
    }
    DWJsonLockingData attributes;
};

// No URL: the source never connects, and a followed redirect has nowhere to go.
class FuzzSource : public CLIHttpSource {
public:
    using CLIHttpSource::CLIHttpSource;
    void judge(const std::string& head, int64_t start, int64_t length) {
        _requestList.clear();
        _requestList.push_back({{start, length}, 0, _file});
        _response.clear();
        DWData::deserialize(head, _response, true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    static CLISourcesTestFakes::FakeConnectionServices services;
    static FuzzFile file;
    static CLIHttpSourceServices s{&services, nullptr, nullptr, "", nullptr, "ua", "g"};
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
    FuzzSource source(s, &file, nullptr, false);
    const int64_t start = (data[0] >> 1) & 1 ? 0 : 50;
    const int64_t length = (data[0] >> 2) & 1 ? 50 : -1;
    source.judge(head + "\r\n\r\n", start, length);
    source.handleResponseHead();
    return 0;
}
