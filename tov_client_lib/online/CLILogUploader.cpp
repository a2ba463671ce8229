/*
 * Carries out one pass over the log and dump folders: processLogFiles reads the client ini once,
 * asks the log host for a list of upload hosts, then has processFolder handle the logs and after
 * them the dumps. For each folder the files are listed oldest first, sent by HTTP PUT to the hosts
 * in turn until one takes a file, renamed from ".upload" to ".sent", and pruned by count, age and
 * size. One broker serves both the list request and the uploads, so its connection state carries
 * over from call to call and is reset at the end of each exchange with a host. The state of a file
 * lives in its name alone, which is why the rename has to follow the upload and come before the
 * pruning. Nothing here takes a lock: an uploader belongs to one thread at a time.
 */
#include "CLILogUploader.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "CLIConfig.h"
#include "CLIEscapeHatch.h"
#include "CLIProxyManager.h"
#include "DW.h"
#include "DWBreakpad.h"
#include "DWEvent.h"
#include "DWFile.h"
#include "DWHttpRequest.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_LOG_UPLOAD_MANAGER;
const char* const S_CL_LIST_HEADER = "CL-List";
const char* const S_VERSION_HEADER = "X-Skyloom-ClientVersion";
// Added after the whole name, so "a.upload" gives "a.upload.zzz". That no longer ends in ".upload"
// or ".sent", so a copy left behind is not listed as a log.
const char* const S_COMPRESSED_SUFFIX = ".zzz";
// The ending is the file's state: ".upload" waits to be sent, ".sent" is done and kept until
// pruned. A dump goes from "x.dmp" to "x.dmp.upload" and then "x.dmp.sent", so the ".dmp" listing
// finds only dumps not yet taken up.
const char* const S_UPLOAD = ".upload";
const char* const S_SENT = ".sent";
const char* const S_DUMP = ".dmp";
// Sizes of the read and write buffers in compressFile. Neither limits the file size, as both loops
// there repeat until the input and the pending output are used up.
constexpr size_t S_DEFLATE_IN = 131072;
constexpr size_t S_DEFLATE_OUT = 144191;

std::string scheme(bool tls) {
    return tls ? "https://" : "http://";
}

// Network warnings mean nothing while every adapter is down.
void warnOnline(const std::string& text) {
    if (!DWNet::isNetworkDisconnected()) DW_LOG_WARN(CH, text);
}

// Lets each early return in the upload and compression paths close its file. A stream that is
// handed on must be released from its unique_ptr first, or it would be closed twice.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file) std::fclose(file);
    }
};

// Newest first until the limit: the file that reaches it goes with what is left (budget, else
// -1). The index of the oldest file to send.
size_t firstToUpload(const std::vector<CLILogUploader::LogFile>& files, int64_t maxTotal,
                     int64_t& budget) {
    const int64_t maxTail = CLILogUploader::S_MAX_TAIL;
    budget = -1;
    int64_t sum = 0;
    // Relies on the oldest-first order of LogFile::operator<. With a limit of 100, a tail limit of
    // 60 and sizes 50, 30, 80 from oldest to newest, the walk adds 60 and 30, then finds 90 + 50
    // >= 100: it returns index 0 with a budget of 10, so the oldest file goes with its last 10
    // bytes.
    for (size_t i = files.size(); i-- > 0;) {
        const int64_t contribution = files[i].size < maxTail ? files[i].size : maxTail;
        // The sum stays below maxTotal while the walk goes on, so with a positive limit the budget
        // is at least 1. An exact fit also ends the walk here, with a budget equal to the
        // contribution, so that nothing is cut beyond the tail limit.
        if (sum + contribution >= maxTotal) {
            budget = maxTotal - sum;
            DW_LOG_WARN(CH, "Log upload size limit reached " + std::to_string(maxTotal));
            return i;
        }
        sum += contribution;
    }
    return 0;
}

// How much of the file's end goes: a log beyond the tail limit or the budget is cut to it (a
// dump goes whole). False (logged) when the budget leaves nothing.
bool amountToSend(const CLILogUploader::LogFile& file, int64_t size, bool dumps, int64_t budget,
                  int64_t& amount) {
    const int64_t maxTail = CLILogUploader::S_MAX_TAIL;
    amount = size;
    if (dumps) return true;
    // A negative budget means that this file is not the one that reached the total limit, so only
    // the tail limit applies. A budget of 0 or more replaces the tail limit; firstToUpload never
    // lets it exceed that limit.
    if (budget < 0) {
        if (size > maxTail) {
            DW_LOG_INFO(CH, "File '" + file.path + "', size " + std::to_string(size) +
                                " too big for upload, performing tail to " +
                                std::to_string(maxTail) + " bytes");
            amount = maxTail;
        }
    } else if (budget <= 0) {
        DW_LOG_WARN(CH, "Skipping file '" + file.path + "', because upload file size is " +
                            std::to_string(budget));
        return false;
    } else if (budget < size) {
        amount = budget;
    }
    return true;
}

// Places the stream amount bytes before the end; where it cannot, the whole file goes. False
// (logged) when it cannot be placed at all.
bool seekToTail(FILE* input, const CLILogUploader::LogFile& file, int64_t size, int64_t& amount) {
    // For a file of 1000 bytes and an amount of 300 the stream lands at 700. When everything goes,
    // the freshly opened stream is already at the start and no seek is made.
    if (amount >= size || std::fseek(input, -amount, SEEK_END) == 0) return true;
    DW_LOG_WARN(CH, "Could not seek to " + std::to_string(amount) + " from end of file '" +
                        file.path + "'");
    if (std::fseek(input, 0, SEEK_SET) != 0) {
        DW_LOG_WARN(CH, "Could not seek to beginning of the file '" + file.path + "'");
        return false;
    }
    // The amount becomes the Content-Length of an uncompressed body, so it has to grow with the
    // data when the whole file goes after all.
    amount = size;
    return true;
}

// Deflates the rest of input into compressedPath when enabled; true when the smaller compressed
// copy goes instead (length its size).
bool compressForUpload(FILE* input, const std::string& compressedPath,
                       const CLILogUploader::LogFile& file, bool deflate, int64_t amount,
                       int64_t& length) {
    length = amount;
    if (!deflate) {
        DW_LOG_INFO(CH, "Sending uncompressed data for file '" + file.path + "'");
        return false;
    }
    const int64_t compressedSize = CLILogUploader::compressFile(input, compressedPath);
    // Compression has to pay: 1000 bytes that deflate to 400 go as 400, while a result of 1010
    // leaves the original with its 1000. compressFile returns 0 on failure, so a failed
    // compression falls back to the original as well.
    if (compressedSize > 0 && compressedSize < amount) {
        DW_LOG_INFO(CH, "Sending compressed data for file '" + file.path + "'");
        length = compressedSize;
        return true;
    }
    DW_LOG_INFO(CH, "Not sending compressed for file '" + file.path +
                        "', because compression size " + std::to_string(compressedSize) +
                        " >= " + std::to_string(amount));
    return false;
}

// The stream the body is read from: the compressed copy, or input back at start (handed over);
// null (logged) when neither can be had.
FILE* openBody(std::unique_ptr<FILE, FileCloser>& input, long start, bool compressed,
               const std::string& compressedPath, const CLILogUploader::LogFile& file) {
    if (compressed) {
        FILE* body = std::fopen(compressedPath.c_str(), "rb");
        if (!body) DW_LOG_WARN(CH, "Cannot open compressed file " + compressedPath + " to upload.");
        return body;
    }
    // Compression, when it was tried, has read input to its end, so the stream must go back to the
    // start of the tail. Without this the body would be empty although the header announces its
    // length.
    if (std::fseek(input.get(), start, SEEK_SET) != 0) {
        DW_LOG_WARN(CH, "Could not seek back to file position " + std::to_string(start) +
                            " for file '" + file.path + "'");
        return nullptr;
    }
    // Ownership passes to the caller here. On the other paths input keeps the file and closes it
    // when uploadLogFile returns.
    return input.release();
}

}  // namespace

// Orders by age, oldest first, with path and size to settle equal times. Both firstToUpload and
// deleteStaleLogFiles walk from the back and treat what lies in front as older, so a change here
// changes which files are sent and deleted.
bool CLILogUploader::LogFile::operator<(const LogFile& other) const {
    return std::tie(modificationTime, path, size) <
           std::tie(other.modificationTime, other.path, other.size);
}

// The proxy manager is kept as a plain pointer and asked again at each _proxy call, so unless it
// is null it has to outlive the uploader.
CLILogUploader::CLILogUploader(CLIProxyManager* proxyManager, const std::string& guid)
    : m_proxyManager(proxyManager), m_broker(nullptr, false), m_guid(guid) {}

void CLILogUploader::_noteNoUrl() {
    // Once a run, as an install without a log host reads its configuration each pass.
    if (m_noUrlNoted) return;
    m_noUrlNoted = true;
    DW_LOG_INFO(CH, "No log upload URL specified in config");
}

std::string CLILogUploader::_proxy() {
    return m_proxyManager ? m_proxyManager->getProxyServer() : "";
}

// Appends the hosts to upload to and returns true when there is at least one. In legacy mode the
// configured host is itself the one entry and no request is made; otherwise the entries come from
// a header of the reply to a GET that names the installation GUID.
bool CLILogUploader::acquireClList(const std::string& iniText, std::vector<std::string>& clList) {
    CLIConfig config(iniText, false);
    const std::string url = config.getString(CLIConfig::LogfileUploadURL);
    if (url.empty()) {
        _noteNoUrl();
        return false;
    }
    bool tls = false;
    std::string hostPart, path, tail;
    if (!CliLib::EscapeHatch::splitUrl(url, tls, hostPart, path, tail)) {
        DW_LOG_WARN(CH, "Could not parse log upload URL");
        return false;
    }
    std::string host;
    int port = 0;
    // The split results are used for this check alone; the request below is built from hostPart.
    if (!DWSplitHost(hostPart, host, port) || host.empty()) {
        DW_LOG_WARN(CH, "Could not parse host '" + hostPart + "' when uploading logs");
        return false;
    }
    // A TLS host keeps its name: the certificate check and the Host header need it.
    if (!tls) {
        // A failed lookup is not the end: hostPart keeps the name and the request is still tried
        // with it.
        const uint32_t address = DWNetDnsResolveHostToIp(hostPart);
        if (address != INADDR_NONE)
            hostPart = DWNetIpToString(address);
        else if (hostPart.find(':') == std::string::npos)
            warnOnline("Failed to resolve '" + hostPart + "'");
    }
    if (config.test(CLIConfig::LegacyLogfileUploads)) {
        DW_LOG_INFO(CH, "Using legacy log upload URL '" + hostPart + "'");
        clList.push_back(hostPart);
        return true;
    }

    const std::string listUrl = scheme(tls) + hostPart + "/cl/" + m_guid;
    auto request = std::make_unique<DWHttpRequest>();
    if (!request->setCommonAttributes(
            listUrl, DWHttpRequest::HttpMethod::GET,
            CliLib::buildUserAgent(config.getString(CLIConfig::ClientBinId)),
            DWHttpRequest::HttpVersion::V1_1)) {
        DW_LOG_WARN(CH, "Improperly formatted URL '" + listUrl + "'");
        return false;
    }
    // The setting is in seconds and the broker's interval in microseconds, so 30 becomes 30000000.
    m_broker.setSocketTimerInterval(config.calc64(CLIConfig::MaxLogSocketTimeoutSec) * 1000000);
    if (!m_broker.send(listUrl, _proxy(), std::move(request))) {
        warnOnline("Error occurred sending CL list request to URL '" + listUrl + "'");
        m_broker.reset();
        return false;
    }
    // Blocks the calling thread until the exchange is over. Each failure from the send onward
    // resets the broker, so the next attempt or the uploads do not start on a half-finished
    // exchange.
    if (!m_broker.updateUntilFinished() || !m_broker.getResponse()) {
        warnOnline("Error occurred when getting CL list at URL '" + listUrl + "'");
        m_broker.reset();
        return false;
    }
    const DWHttpResponse& response = *m_broker.getResponse();
    if (response.getStatusCode() != 200) {
        warnOnline("Request failed when getting CL list at URL '" + listUrl + "', status code " +
                   std::to_string(response.getStatusCode()));
        m_broker.reset();
        return false;
    }
    // The list travels in a header and the reply's body is not looked at. It is read out before
    // the reset below, since the response is reached through the broker.
    const std::string value = response.getHeaders().getHeader(S_CL_LIST_HEADER);
    DW_LOG_INFO(CH, "CL " + hostPart + " returned CL list '" + value + "'");
    splitClList(value, clList);
    m_broker.reset();
    // A reply of 200 without any entry counts as a failure, so processLogFiles asks again.
    return !clList.empty();
}

// Splits at commas and keeps each piece as it is, blanks and empty pieces included: "a,,b" gives
// "a", "" and "b". _uploadToHost rejects an entry without a host and the next one is tried. An
// empty value gives no entry at all, where the loop alone would give one empty one.
void CLILogUploader::splitClList(const std::string& value, std::vector<std::string>& clList) {
    if (value.empty()) return;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        clList.push_back(
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Numbers the files from 0 at first, so the numbers are not indexes into the list. The figure
// after "File age" is the modification time in seconds since the epoch.
void CLILogUploader::printLogFiles(const std::vector<LogFile>& files, size_t first) {
    for (size_t i = first; i < files.size(); ++i)
        DW_LOG_TRACE(CH, std::to_string(i - first) + ") File age " +
                             std::to_string(files[i].modificationTime) + ", File path " +
                             files[i].path + ", File size " + std::to_string(files[i].size));
}

// Sends the newest files that fit the total limit to the first host that takes any. The caller
// gets a count only, not which files went. Without files, a URL, a positive limit or hosts the
// count stays 0, and processFolder then renames nothing.
void CLILogUploader::uploadLogFiles(const std::vector<LogFile>& files, const std::string& iniText,
                                    bool dumps, const std::vector<std::string>& clList,
                                    int& uploaded) {
    uploaded = 0;
    if (files.empty()) {
        DW_LOG_TRACE(CH, "No files to upload");
        return;
    }
    CLIConfig config(iniText, false);
    const std::string url = config.getString(CLIConfig::LogfileUploadURL);
    if (url.empty()) {
        _noteNoUrl();
        return;
    }
    const int64_t maxTotal = config.calc64(CLIConfig::MaxTotalLogUploadSize);
    if (maxTotal <= 0) {
        DW_LOG_WARN(CH, "Max total upload size set to " + std::to_string(maxTotal) +
                            ", so not uploading any files");
        return;
    }
    int64_t budget = -1;
    const size_t first = firstToUpload(files, maxTotal, budget);
    DW_LOG_TRACE(CH,
                 "Uploading the following " + std::to_string(files.size() - first) + " files...");
    printLogFiles(files, first);

    Upload upload;
    if (!_prepareUpload(config, iniText, url, dumps, upload)) return;
    // The hosts are alternatives, not shares of the work: a later one is tried only when the
    // earlier ones counted no file as uploaded.
    for (const std::string& entry : clList) {
        if (uploaded != 0) break;
        uploaded = _uploadToHost(entry, files, first, upload, budget);
    }
}

// Collects what stays the same for every file and host of one folder. Only the scheme and the path
// are taken from the configured URL; the host comes from the CL list.
bool CLILogUploader::_prepareUpload(CLIConfig& config, const std::string& iniText,
                                    const std::string& url, bool dumps, Upload& upload) {
    upload.dumps = dumps;
    upload.deflate = config.test(CLIConfig::EnableLogDeflate);
    upload.maxFailures = config.calc64(CLIConfig::MaxConsecutiveLogUploadFailures);
    upload.maxConnections = config.calc64(CLIConfig::MaxTotalLogUploadConnections);
    upload.userAgent = CliLib::buildUserAgent(config.getString(CLIConfig::ClientBinId));
    upload.proxy = _proxy();
    upload.version = CliLib::EscapeHatch::getVersionStringFromIni(
        iniText, CliLib::EscapeHatch::getInstance().getVersionTag());
    m_broker.setSocketTimerInterval(config.calc64(CLIConfig::MaxLogSocketTimeoutSec) * 1000000);
    std::string hostPart, tail;
    if (!CliLib::EscapeHatch::splitUrl(url, upload.tls, hostPart, upload.path, tail)) {
        DW_LOG_WARN(CH, "Could not parse log upload URL");
        return false;
    }
    // _send appends the GUID directly to this path, so it has to end in a slash: "/logs" becomes
    // "/logs/", and an empty path becomes "/".
    if (upload.path.empty() || upload.path.back() != '/') upload.path += "/";
    return true;
}

// Sends the files from first to the end, oldest first, over as few connections as the broker
// allows. It stops early at the connection limit or after too many failures in a row, and what was
// sent until then still counts.
int CLILogUploader::_uploadToHost(const std::string& entry, const std::vector<LogFile>& files,
                                  size_t first, const Upload& upload, int64_t& budget) {
    std::string host;
    int port = 0;
    if (!DWSplitHost(entry, host, port) || host.empty()) {
        DW_LOG_WARN(CH, "Could not parse host '" + entry + "' when uploading logs");
        return 0;
    }
    // An https host without a port is on 443, where its TLS answers.
    if (port == 0) port = upload.tls ? 443 : 80;
    const std::string base = scheme(upload.tls) + host + ":" + std::to_string(port);
    DW_LOG_INFO(CH, "Uploading log files to '" + base + upload.path + "'");
    int uploaded = 0;
    int64_t failures = 0, connections = 0;
    for (size_t i = first; i < files.size(); ++i) {
        // The limit is on connections opened, not on files. With a limit of 2 and both used, the
        // walk goes on as long as the last connection can be reused, and ends here once a further
        // one would be needed.
        const bool reusable = m_broker.isComplete() && m_broker.isReusable();
        if (!reusable && connections >= upload.maxConnections) {
            DW_LOG_WARN(CH, "Connection creation limit " + std::to_string(upload.maxConnections) +
                                " reached for CL " + base);
            break;
        }
        bool createdNew = false;
        const bool sent = uploadLogFile(files[i], upload, base, host, budget,
                                        connections < upload.maxConnections, createdNew);
        // Counted before the result is looked at, so a connection that was opened for a failed
        // upload uses up the limit too.
        if (createdNew) ++connections;
        if (sent) {
            failures = 0;
            // The proxy is told once, with the first file sent.
            if (uploaded == 0) m_broker.getProxyType().log();
            ++uploaded;
        } else if (++failures > upload.maxFailures) {
            DW_LOG_WARN(CH, "Consecutive failures " + std::to_string(failures) +
                                " > max consecutive failures " +
                                std::to_string(upload.maxFailures) + ", aborting log uploads to " +
                                base);
            break;
        }
        // The budget belongs to the first file of the walk.
        budget = -1;
    }
    // Closes the exchange with this host, so that the next host, or the next folder, does not
    // begin with this one's connection.
    m_broker.reset();
    return uploaded;
}

// Prepares one file in a fixed order: choose the amount, seek to the tail, try to compress from
// there, then open whichever body goes. _send closes the sequence, and the temporary compressed
// copy is removed whatever came of it.
bool CLILogUploader::uploadLogFile(const LogFile& file, const Upload& upload,
                                   const std::string& base, const std::string& host, int64_t budget,
                                   bool allowNew, bool& createdNew) {
    createdNew = false;
    const std::string compressedPath = file.path + S_COMPRESSED_SUFFIX;
    std::unique_ptr<FILE, FileCloser> input(std::fopen(file.path.c_str(), "rb"));
    if (!input) {
        DW_LOG_WARN(CH, "Can't open file '" + file.path + "' for upload. ");
        return true;
    }
    struct stat st;
    // The size is taken again from the open file, since the listed one may be out of date by now.
    // The listed size serves only when fstat fails.
    const int64_t size = fstat(fileno(input.get()), &st) == 0 ? st.st_size : file.size;
    int64_t amount = 0;
    if (!amountToSend(file, size, upload.dumps, budget, amount)) return true;
    if (!seekToTail(input.get(), file, size, amount)) return false;
    // Noted before compression moves the stream; openBody needs it to return to the tail.
    const long start = std::ftell(input.get());
    int64_t length = amount;
    const bool compressed =
        compressForUpload(input.get(), compressedPath, file, upload.deflate, amount, length);
    FILE* body = openBody(input, start, compressed, compressedPath, file);
    const bool sent =
        body && _send(body, length, compressed, file, upload, base, host, allowNew, createdNew);
    // Asks for the file rather than for the compressed flag, because a copy that came out too
    // large or was broken off by an error lies there as well. It has to wait until after the send,
    // which reads the copy.
    if (DWFileExists(compressedPath)) {
        DW_LOG_INFO(CH, "Deleting compressed tmp file '" + compressedPath + "'");
        DWFileDelete(compressedPath);
    }
    return sent;
}

// Sends one PUT and waits for the reply; only status 200 is a success. Each failure resets the
// broker, while a success leaves it as it is, so that the same connection can carry the next file.
bool CLILogUploader::_send(FILE* body, int64_t length, bool compressed, const LogFile& file,
                           const Upload& upload, const std::string& base, const std::string& host,
                           bool allowNew, bool& createdNew) {
    std::string target = upload.path + m_guid;
    if (upload.dumps) {
        // The slash found is kept as the separator: "Logs/dump/x_0.dmp.upload" goes to the path,
        // the GUID and "/x_0.dmp.upload". Dumps thus keep a name each, while the logs of an
        // installation all go to the GUID with ".log".
        const size_t slash = file.path.rfind('/');
        target = upload.path + m_guid + file.path.substr(slash == std::string::npos ? 0 : slash);
    } else {
        target += ".log";
    }
    std::string head =
        "PUT " + target + " HTTP/1.1\r\nConnection: keep-alive\r\nUser-Agent: " + upload.userAgent +
        "\r\nHost: " + host + "\r\n" + S_VERSION_HEADER + ": " + upload.version + "\r\n";
    // Tells the receiver to inflate the body. The HTTP "deflate" coding is the zlib format, which
    // is what compressFile writes.
    if (compressed) head += "Content-Encoding: deflate\r\n";
    // The length has to match what the body holds from its current position: the tail of the
    // original or the whole compressed copy. The empty line ends the header.
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    auto request = std::make_unique<DWHttpRequest>(head);
    request->setBody(body);  // the request owns the file from here
    const char* kind = compressed ? "compressed" : "uncompressed";

    DW_LOG_INFO(CH, "Attempting to send to '" + base + "'");
    if (!m_broker.sendTryReuse(std::move(request), base + target, upload.proxy, allowNew,
                               createdNew)) {
        if (!allowNew)
            DW_LOG_WARN(CH,
                        "Could not reuse connection and not allowed to create new connection "
                        "to '" +
                            base + "'");
        else
            DW_LOG_WARN(CH, "Could not successfully create connection to '" + base + "'");
        m_broker.reset();
        return false;
    }
    if (!m_broker.updateUntilFinished() || !m_broker.getResponse()) {
        DW_LOG_WARN(CH, "Error occurred when sending to '" + base + "' for upload of " + kind +
                            " file '" + file.path + "'");
        m_broker.reset();
        return false;
    }
    const int status = m_broker.getResponse()->getStatusCode();
    if (status != 200) {
        DW_LOG_WARN(CH, "Upload unsuccessful when sending to '" + base + "' for upload of " + kind +
                            " file '" + file.path + "', status code " + std::to_string(status));
        m_broker.reset();
        return false;
    }
    DW_LOG_INFO(CH, "Successfully uploaded log file '" + file.path + "'");
    return true;
}

// Deflates from the stream's current position to its end, so a seek to the tail made before the
// call limits what is compressed. Returns the size of the target, or 0 on any failure; a partly
// written target stays on disk for uploadLogFile to delete. The input is left at its end.
int64_t CLILogUploader::compressFile(FILE* file, const std::string& target) {
    std::unique_ptr<FILE, FileCloser> out(std::fopen(target.c_str(), "wb"));
    if (!out) {
        DW_LOG_WARN(CH, "Opening file " + target + " to write is failed");
        return 0;
    }
    DW_LOG_INFO(CH, "Create compressed file " + target);
    auto problem = [](const std::string& reason) {
        DW_LOG_WARN(CH, "Deflate problem: '" + reason + "'");
        return int64_t{0};
    };
    std::vector<unsigned char> in(S_DEFLATE_IN), buffer(S_DEFLATE_OUT);
    z_stream stream{};
    // Window bits of 15, a positive value, make zlib write its own header and checksum around the
    // data. A negative value would give raw deflate data, which does not match the
    // Content-Encoding sent.
    switch (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY)) {
        case Z_OK:
            break;
        case Z_MEM_ERROR:
            return problem("Not enough memory for deflateInit.");
        case Z_STREAM_ERROR:
            return problem("Not a valid compression level for deflateInit.");
        case Z_VERSION_ERROR:
            return problem("Zlib version mismatch in deflateInit.");
        default:
            return problem("Unknown zlib error occured in deflateInit.");
    }
    // Set up only after a successful init, so deflateEnd runs on each later return and never on a
    // stream that was not initialised.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    for (bool finished = false; !finished;) {
        const size_t got = std::fread(in.data(), 1, in.size(), file);
        if (std::ferror(file)) return problem("Error occured in writing compressed data into file");
        // A read that ends exactly at the end of the file does not set the end mark. An input of
        // 262144 bytes takes two full reads and a third that gets 0 bytes; that last round still
        // matters, as its Z_FINISH writes out what zlib holds back.
        finished = std::feof(file) != 0;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            const int rc = deflate(&stream, finished ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return problem("Deflate stream state is inconsistent.");
            if (rc == Z_BUF_ERROR && stream.avail_out == buffer.size())
                return problem("No deflate no progress is possible.");
            const size_t produced = buffer.size() - stream.avail_out;
            if (std::fwrite(buffer.data(), 1, produced, out.get()) != produced)
                return problem("Error occured in writing compressed data into file");
        } while (stream.avail_out == 0);
        if (stream.avail_in != 0) return problem("avail_in non-zero.");
    }
    guard.reset();
    // Closed by hand because buffered data may be written only now, and an error at that point
    // would be lost in the deleter. The size below is also right only after the close.
    if (std::fclose(out.release()) != 0)
        return problem("Error occured in writing compressed data into file");
    return static_cast<int64_t>(DWFileSize(target));
}

// Appends the folder's files with the given ending and sorts the whole list, earlier entries
// included, so that a caller may gather two endings in one list. It also deletes: files that are
// empty or cannot be examined go at once, and with DeleteLogFiles set every match goes and none is
// listed.
void CLILogUploader::acquireLogFiles(std::vector<LogFile>& files, const std::string& folder,
                                     const std::string& iniText, const std::string& ending) {
    std::map<std::string, bool> entries;
    if (!DWDirList(folder, entries, ending)) {
        DW_LOG_WARN(CH, "Couldn't get files in " + folder);
        return;
    }
    const bool deleteAll = CLIConfig(iniText, false).test(CLIConfig::DeleteLogFiles);
    for (const auto& entry : entries) {
        // The listing ignores case; the endings are ours and exact.
        if (entry.second || !DWEndsWith(entry.first, ending)) continue;
        const std::string path = folder + "/" + entry.first;
        struct stat st;
        const bool sized = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
        if (!deleteAll && sized) {
            files.push_back(
                {static_cast<int64_t>(st.st_mtime), path, static_cast<int64_t>(st.st_size)});
            continue;
        }
        DW_LOG_INFO(CH, "Deleting file '" + path +
                            "' with either zero or undetermined size, delete all log files " +
                            (deleteAll ? "1" : "0"));
        DWFileDelete(path);
    }
    std::sort(files.begin(), files.end());
}

// Replaces the last occurrence of from in the path, so "Logs/a.upload" becomes "Logs/a.sent"; a
// path without it gets the new ending added. The list itself keeps the old paths and must be read
// again before further use.
void CLILogUploader::changeFileExtensions(const std::vector<LogFile>& files,
                                          const std::string& from, const std::string& to,
                                          bool deleteOnFailure) {
    for (const LogFile& file : files) {
        std::string target = file.path;
        const size_t at = target.rfind(from);
        if (at == std::string::npos)
            target += to;
        else
            target.replace(at, from.size(), to);
        DW_LOG_TRACE(CH, "Moving log from '" + file.path + "' to '" + target + "'");
        if (DWFileMove(file.path, target)) continue;
        std::string message = "Could not move file from '" + file.path + "' to '" + target + "'";
        if (deleteOnFailure) {
            message += ", deleting file";
            DWFileDelete(file.path);
        }
        DW_LOG_WARN(CH, message);
    }
}

void CLILogUploader::renameUploadedLogFiles(const std::vector<LogFile>& files) {
    DW_LOG_INFO(CH, "Renaming uploaded files...");
    // A file that cannot be renamed is deleted, because under its old ending the next pass would
    // send it again.
    changeFileExtensions(files, S_UPLOAD, S_SENT, true);
}

void CLILogUploader::restoreSentFiles(const std::string& folder) {
    std::vector<LogFile> files;
    acquireLogFiles(files, folder, "", S_SENT);
    // Here a failed rename leaves the file alone: it stays ".sent" and is merely not sent again.
    changeFileExtensions(files, S_SENT, S_UPLOAD, false);
}

// Applies the limits to waiting and sent files together, so files never uploaded are pruned too.
// The list is read from disk anew, which is how it sees the names given by the renaming.
void CLILogUploader::deleteStaleLogFiles(const std::string& iniText, const std::string& folder) {
    std::vector<LogFile> files;
    acquireLogFiles(files, folder, iniText, S_UPLOAD);
    acquireLogFiles(files, folder, iniText, S_SENT);
    std::sort(files.begin(), files.end());
    DW_LOG_TRACE(CH,
                 "Determining files to delete from " + std::to_string(files.size()) + " files...");
    printLogFiles(files, 0);
    CLIConfig config(iniText, false);
    const int64_t maxFiles = config.calc64(CLIConfig::MaxLogFiles);
    const int64_t maxSize = config.calc64(CLIConfig::MaxTotalLogFileSize);
    const int64_t maxAge = config.calc64(CLIConfig::MaxLogFileAgeSec);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // An age limit longer than the time since the epoch would give a negative bound; 0 then stands
    // for no file being too old.
    const int64_t oldest = now - maxAge < 0 ? 0 : now - maxAge;

    // Files [0, remove) go: the walk from the newest ends at the first file past a limit.
    size_t remove = 0;
    int64_t sum = 0, kept = 0;
    for (size_t i = files.size(); i-- > 0;) {
        // With 10 files and a maximum of 3, files 9, 8 and 7 are kept; at index 6 remove becomes 7
        // and files 0 to 6 go. A maximum of 0 removes them all.
        if (kept >= maxFiles) {
            remove = i + 1;
            DW_LOG_INFO(CH, "Max files " + std::to_string(maxFiles) +
                                " exceeded; deleting the remaining " + std::to_string(remove) +
                                " files");
            break;
        }
        if (files[i].modificationTime < oldest) {
            remove = i + 1;
            DW_LOG_INFO(CH, "Min epoch time " + std::to_string(oldest) + ", max file age " +
                                std::to_string(maxAge) + "s exceeded; deleting the remaining " +
                                std::to_string(remove) + " files");
            break;
        }
        sum += files[i].size;
        // The file that crosses the limit goes with all older ones, even if one of those would
        // still fit. For sizes 40, 50, 60 from oldest to newest and a limit of 100, the sum
        // reaches 110 at the second file, so only the newest stays.
        if (sum > maxSize) {
            remove = i + 1;
            DW_LOG_INFO(CH, "Max total file size " + std::to_string(maxSize) +
                                " exceeded; deleting the remaining " + std::to_string(remove) +
                                " files");
            break;
        }
        ++kept;
    }
    if (remove == 0) DW_LOG_TRACE(CH, "No files to delete");
    for (size_t i = 0; i < remove; ++i) {
        DW_LOG_INFO(CH, "Deleting file '" + files[i].path + "'");
        DWFileDelete(files[i].path);
    }
}

// Prunes the given folder alone, without any network traffic. An unreadable or empty configuration
// ends it first, as the limits come from there.
void CLILogUploader::pruneLogFiles(const std::string& folder) {
    std::string iniText;
    if (!CliLib::EscapeHatch::getClientIni(iniText) || iniText.empty()) {
        DW_LOG_WARN(CH, "Unable to load file 'client.ini' from disk for pruning logs");
        return;
    }
    deleteStaleLogFiles(iniText, folder);
}

// The order matters: the renaming needs the list the upload used, and the pruning comes last so
// that it counts the files under their new endings. With an empty CL list nothing is sent, but the
// pruning still takes place.
void CLILogUploader::processFolder(const std::string& folder, const std::string& iniText,
                                   bool dumps, const std::vector<std::string>& clList) {
    std::vector<LogFile> files;
    acquireLogFiles(files, folder, iniText, S_UPLOAD);
    int uploaded = 0;
    uploadLogFiles(files, iniText, dumps, clList, uploaded);
    if (uploaded > 0) renameUploadedLogFiles(files);
    deleteStaleLogFiles(iniText, folder);
}

// Runs a whole pass on the calling thread and may block for long, through the list retries and the
// uploads. The ini text is read once and handed on, so both folders are handled under the same
// settings.
void CLILogUploader::processLogFiles(const std::string& logsFolder) {
    std::string iniText;
    if (!CliLib::EscapeHatch::getClientIni(iniText)) {
        DW_LOG_WARN(CH, "Unable to load file 'client.ini' from disk for uploading logs [" +
                            std::string(std::strerror(errno)) + "]");
        return;
    }
    if (iniText.empty()) {
        DW_LOG_WARN(CH, "Config is empty");
        return;
    }
    CLIConfig config(iniText, false);
    const int64_t maxFailures = config.calc64(CLIConfig::MaxGetClListFailures);
    const int64_t retrySec = config.calc64(CLIConfig::GetClListRetryIntervalSec);
    std::vector<std::string> clList;
    // Without a URL no attempt can succeed: the retries would only wait.
    const bool haveUrl = !config.getString(CLIConfig::LogfileUploadURL).empty();
    // The first try is not counted as a retry: a maximum of 3 allows 4 attempts. Without a URL one
    // attempt is still made, since it is acquireClList that notes the missing URL in the log.
    for (int64_t attempt = 0; clList.empty() && attempt <= maxFailures; ++attempt) {
        if (acquireClList(iniText, clList) || !haveUrl) break;
        clList.clear();
        // On the manager's thread its stop request ends the wait, and the retries with it.
        if (retrySec > 0 && DWEventWait(DWThreadGetWakeEvent(), retrySec * 1000000)) break;
    }
    // Once a run: every pass of an install without log hosts would repeat it.
    if (clList.empty() && !DWNet::isNetworkDisconnected() && !m_gaveUpNoted) {
        m_gaveUpNoted = true;
        DW_LOG_INFO(CH, "Failure limit " + std::to_string(maxFailures) +
                            " exceeded getting CL list, giving up");
    }

    DW_LOG_INFO(CH, "Starting log file processing");
    // Reached without a CL list too, also after a wait that was cut short, so that the folders are
    // kept within their limits even while no host answers.
    processFolder(logsFolder, iniText, false, clList);
    DW_LOG_INFO(CH, "Completed log file processing");

    DW_LOG_INFO(CH, "Starting dump file processing");
    const std::string dumpFolder = logsFolder + "/dump";
    std::vector<LogFile> dumps;
    acquireLogFiles(dumps, dumpFolder, iniText, S_DUMP);
    // The listing's order, by name.
    std::sort(dumps.begin(), dumps.end(),
              [](const LogFile& a, const LogFile& b) { return a.path < b.path; });
    // One stamp serves all dumps of the pass, and the index keeps their names apart: the first two
    // become the stamp with "_0.dmp.upload" and "_1.dmp.upload". The new ending is what makes
    // processFolder pick them up, for pruning as well as for upload.
    const std::string stamp = DWTime::getCompactTimestamp();
    for (size_t i = 0; i < dumps.size(); ++i)
        DWFileMove(dumps[i].path,
                   dumpFolder + "/" + stamp + "_" + std::to_string(i) + S_DUMP + S_UPLOAD);
    processFolder(dumpFolder, iniText, true, clList);
    DW_LOG_INFO(CH, "Completed dump file processing");
    if (!clList.empty()) DWBreakpad::breakpadInit();
}
