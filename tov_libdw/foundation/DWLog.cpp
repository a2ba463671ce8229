/*
 * Turns log statements into lines and passes them to the registered writers. Severities, channels
 * and meta channels register themselves in lookup tables as they are constructed, which is why the
 * order of the globals matters. A statement gets a source prefix in logStatement, goes through a
 * snapshot of the registry to each writer's write(), which adds the header and shortens long
 * messages, and ends in output() on standard output or in a file that rotates at a size cap.
 * Writers log their own failures through the same path, so locks are laid out to allow that
 * nesting. A small table of descriptors serves crash lines without locks.
 */
#include "DWLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <unordered_map>

#include "DW.h"
#include "DWFile.h"
#include "DWStrUtils.h"
#include "DWTime.h"

// The vocabulary maps and the writer registry are made on first use and never destroyed, so that
// statements of other units' static constructors and destructors find them.
namespace {
// byName serves the lookups; all keeps the order of construction, and for severities and channels
// the position in it is the id. The pointers are not owned: they lead to the objects that
// registered themselves.
template <class T>
struct Vocabulary {
    std::unordered_map<std::string, const T*> byName;
    std::vector<const T*> all;
};

Vocabulary<DWLog::Severity>& severities() {
    static auto* v = new Vocabulary<DWLog::Severity>;
    return *v;
}
Vocabulary<DWLog::Channel>& channels() {
    static auto* v = new Vocabulary<DWLog::Channel>;
    return *v;
}
Vocabulary<DWLog::MetaChannel>& metaChannels() {
    static auto* v = new Vocabulary<DWLog::MetaChannel>;
    return *v;
}

// Keyed by writer name, so there is at most one writer for each name. The lock guards the map
// only, not the writers in it.
struct WriterRegistry {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<DWLog::Writer>> writers;
};
WriterRegistry& registry() {
    static auto* r = new WriterRegistry;
    return *r;
}

// Copies the shared pointers so that the registry lock is free while writers work. A writer that
// logs during its own output can then come back here, and a writer unregistered meanwhile lives
// until the snapshot is gone.
std::vector<std::shared_ptr<DWLog::Writer>> writerSnapshot() {
    WriterRegistry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    std::vector<std::shared_ptr<DWLog::Writer>> snapshot;
    snapshot.reserve(r.writers.size());
    for (auto& entry : r.writers) snapshot.push_back(entry.second);
    return snapshot;
}

// Broken vocabulary is found before logging can work: standard error and exit code -1.
void vocabularyFault(const char* expression) {
    std::string text = std::string("Assertion failed, aborting. (") + expression + ")\n";
    ssize_t ignored = write(2, text.data(), text.size());
    (void)ignored;
    // _exit skips static destructors and exit handlers, which could not rely on a half-built
    // vocabulary. 255 is what a parent process sees for -1.
    _exit(255);
}

const std::string S_TRUNCATION_MARKER = "\n...truncated...\n";
const size_t S_MAX_MESSAGE = 4096;
// Head, marker and tail add up to the limit: 3951 + 17 + 128 = 4096. Change one of them and the
// others must follow.
const size_t S_TRUNCATED_HEAD = 3951;
const size_t S_TRUNCATED_TAIL = 128;

// Descriptors for the fatal-signal path: plain atomics, read without locks in a handler.
const int S_MAX_CRASH_FDS = 8;
// -1 marks a free slot. The initializer must list one -1 for each slot: with a larger
// S_MAX_CRASH_FDS the slots left out would hold 0, which is a real descriptor.
std::atomic<int> s_crashFds[S_MAX_CRASH_FDS] = {-1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace

const char* const DWLog::LOG_FOLDER = "Logs";

// --- vocabulary ---

DWLog::Severity::Severity(const std::string& abbreviation, const std::string& name)
    : DWEnumerationWithId<unsigned short>(static_cast<unsigned short>(severities().all.size()),
                                          DWToUpper(name)),
      m_abbr(DWToLower(abbreviation)) {
    // The id was taken from the size of the list before this entry joins it, so ids count up from
    // 0 in order of construction.
    Vocabulary<Severity>& v = severities();
    if (v.byName.count(toString()))
        vocabularyFault("!DWAssocContains(s_stringToSeverityMap, toString())");
    v.byName[toString()] = this;
    // All abbreviations have the same length, which keeps the severity column of the log lines
    // aligned; "eror" is spelled to fit.
    if (m_abbr.size() != S_ABBR_LENGTH) vocabularyFault("m_abbr.size() == S_ABBR_LENGTH");
    v.all.push_back(this);
}

// Finds the name in any case, since the argument is raised to upper case like the stored names.
// Null when unknown.
const DWLog::Severity* DWLog::Severity::getByName(const std::string& name) {
    auto& map = severities().byName;
    auto it = map.find(DWToUpper(name));
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const DWLog::Severity*>& DWLog::Severity::all() {
    return severities().all;
}

DWLog::Channel::Channel(const std::string& name)
    : DWEnumerationWithId<unsigned short>(static_cast<unsigned short>(channels().all.size()),
                                          DWToUpper(name)) {
    Vocabulary<Channel>& v = channels();
    if (v.byName.count(toString()))
        vocabularyFault("!DWAssocContains(s_stringToChannelMap, toString())");
    // Ids have a fixed upper bound in ChannelConfig, so one channel too many stops the process at
    // start.
    if (getId() >= ChannelConfig::S_MAX_CHANNELS) vocabularyFault("getId() < S_MAX_CHANNELS");
    v.byName[toString()] = this;
    v.all.push_back(this);
}

// Unlike Severity::getByName this takes the name as given: the stored names are upper case, so
// "dw_net" finds nothing where "DW_NET" does.
const DWLog::Channel* DWLog::Channel::getByName(const std::string& name) {
    auto& map = channels().byName;
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const DWLog::Channel*>& DWLog::Channel::all() {
    return channels().all;
}

// Copies the member pointers, so the array passed in is needed only during the call; the channels
// themselves must live on.
DWLog::MetaChannel::MetaChannel(const std::string& name, size_t count,
                                const Channel* const* members)
    : DWEnumeration(DWToUpper(name)), m_channels(members, members + count) {
    Vocabulary<MetaChannel>& v = metaChannels();
    if (v.byName.count(toString()))
        vocabularyFault("!DWAssocContains(s_stringToMetaChannelMap, toString())");
    // Channels and meta channels share one set of names, so that a name never means both. The
    // channels have to be constructed first for this check to see them.
    if (Channel::getByName(toString())) vocabularyFault("!DWLog::Channel::getByName(toString())");
    v.byName[toString()] = this;
    v.all.push_back(this);
}

const DWLog::MetaChannel* DWLog::MetaChannel::getByName(const std::string& name) {
    auto& map = metaChannels().byName;
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const DWLog::MetaChannel*>& DWLog::MetaChannel::all() {
    return metaChannels().all;
}

// The globals in their order of construction: severities, channels, meta channels, predefined
// filters, and last the channel configuration, which sizes itself to what exists then.
const DWLog::Severity DWLog::TRACE("trce", "Trace");
const DWLog::Severity DWLog::INFO("info", "Info");
const DWLog::Severity DWLog::WARN("warn", "Warn");
const DWLog::Severity DWLog::ERROR("eror", "Error");

namespace DWLogCh {
#define DW_LOG_CHANNEL(name) const DWLog::Channel name(#name);
#include "DWLogChannels.h"
#undef DW_LOG_CHANNEL
}  // namespace DWLogCh

namespace {
using namespace DWLogCh;
const DWLog::Channel* const S_TOV_CACHE[] = {&DN_CACHE_MANAGER, &CLI_CACHE_REQUEST};
const DWLog::Channel* const S_DASHMERE[] = {&CP_DOWNLOAD_TROOUBLESHOOTER,
                                            &CP_TROUBLESHOOTER,
                                            &CP_TROUBLESHOOTING_TAB,
                                            &CP_ADVANCED_TAB,
                                            &CP_APPLICATIONS_TAB,
                                            &CP_DASHMERE_WIN,
                                            &CP_UTILS,
                                            &CP_DIAGNOSTIC_REPORT,
                                            &CLI_DASHMERE};
const DWLog::Channel* const S_CN_DOWNLOAD[] = {&CN_PEER_MANAGER, &CN_LOG_WRITER};
// The order matters: the first 14 entries also form CLI_DOWNLOAD and the last 4 form
// CLI_SCHEDULERS. A new channel must go into the right part, and the counts and the offset below
// must follow.
const DWLog::Channel* const S_CLI_DOWNLOAD_AND_SCHEDULERS[] = {
    &CLI_DOWNLOAD_MANAGER,
    &CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED,
    &CLI_DOWNLOAD_MANAGER_TCP_SOURCE,
    &CLI_DOWNLOAD_MANAGER_DWP,
    &CLI_DOWNLOAD_MANAGER_FILE,
    &CLI_DOWNLOAD_MANAGER_HTTP,
    &CLI_DOWNLOAD_MANAGER_SOURCE,
    &CLI_CONTENT_HASH_CHECKER,
    &CLI_BAD_SOURCE_FINDER,
    &CLI_INTEGRITY_CHECKER,
    &CLI_FILE_HANDLE,
    &CLI_INTEGRITY_FILE_DOWNLOADER,
    &CLI_PERSISTENT_CONNECTION_POOL,
    &DW_PROXY_CONNECTOR,
    &CLI_SCHEDULER_CONTIGUTRON,
    &CLI_SCHEDULER_INTEGRITY,
    &CLI_SCHEDULER_SIMPLE,
    &CLI_SCHEDULER};
const DWLog::Channel* const S_CLI_FW[] = {&CLI_FIREWALL_MANAGER, &FW_CHECKER_PEER_MANAGER};
const DWLog::Channel* const S_CLI_LOCALHOST[] = {&CLI_LOCALHOST_CONNECTION, &CLI_LOCALHOST_MANAGER};
const DWLog::Channel* const S_DW_NET_META[] = {&DW_NET_SSL, &DW_NET};
const DWLog::Channel* const S_SHARED_DATA[] = {&CLI_SHARED_DATA, &CLI_FILE_STATE,
                                               &CLI_FILE_STATE_GUARD};
const DWLog::Channel* const S_MEGA[] = {&DW_MEGA_UTILS, &DW_MEGA_SOCKET, &DW_MEGA_PORT,
                                        &DW_KEEP_ALIVE_PORT};

// The counts are written by hand and nothing compares them with the arrays. CLI_SCHEDULERS starts
// at index 14 of the shared array, and 14 + 4 = 18 covers all of it. Each entry registers its own
// address, so the array must stay where it is.
const DWLog::MetaChannel S_META_CHANNELS[] = {
    {"TOV_CACHE", 2, S_TOV_CACHE},
    {"DASHMERE", 9, S_DASHMERE},
    {"CN_DOWNLOAD", 2, S_CN_DOWNLOAD},
    {"CLI_DOWNLOAD", 14, S_CLI_DOWNLOAD_AND_SCHEDULERS},
    {"CLI_FW", 2, S_CLI_FW},
    {"CLI_LOCALHOST", 2, S_CLI_LOCALHOST},
    {"DW_NET_META", 2, S_DW_NET_META},
    {"SHARED_DATA", 3, S_SHARED_DATA},
    {"CLI_SCHEDULERS", 4, S_CLI_DOWNLOAD_AND_SCHEDULERS + 14},
    {"MEGA", 4, S_MEGA},
    {"CLI_DOWNLOAD_AND_SCHEDULERS", 18, S_CLI_DOWNLOAD_AND_SCHEDULERS},
};
}  // namespace

// Built in a lambda because the second token has to be appended before the filter becomes const.
// KEY_EVENTS is named without a severity, all channels together with WARN.
const DWLog::FilterTokens DWLog::S_DEFAULT_FILTER = [] {
    FilterTokens tokens(std::make_unique<ChannelFilterToken>(DWLogCh::KEY_EVENTS, false, nullptr,
                                                             FilterToken::S_MODE_AND_ABOVE));
    tokens.append(
        std::make_unique<AllChannelsFilterToken>(false, &WARN, FilterToken::S_MODE_AND_ABOVE));
    return tokens;
}();
const DWLog::FilterTokens DWLog::S_INFO_FILTER(
    std::make_unique<AllChannelsFilterToken>(false, &INFO, FilterToken::S_MODE_AND_ABOVE));
const DWLog::FilterTokens DWLog::S_WARN_FILTER(
    std::make_unique<AllChannelsFilterToken>(false, &WARN, FilterToken::S_MODE_AND_ABOVE));
const DWLog::FilterTokens DWLog::S_ALL_ON_FILTER(
    std::make_unique<AllChannelsFilterToken>(false, nullptr, FilterToken::S_MODE_AND_ABOVE));
const DWLog::FilterTokens DWLog::S_ALL_OFF_FILTER(
    std::make_unique<AllChannelsFilterToken>(true, nullptr, FilterToken::S_MODE_AND_ABOVE));

DWLog::ChannelConfig DWLog::s_channelConfig;

// --- writers ---

DWLog::Writer::Writer(const std::string& name) : m_name(name) {}
DWLog::Writer::~Writer() = default;

// Builds header and body, then hands the finished line to the writer's output(). The message is
// expected to bring its own line end, as logStatement supplies it.
void DWLog::Writer::write(const Channel& channel, const Severity& severity,
                          const std::string& message) {
    std::string line;
    {
        // Held for the header only. output() calls getFlush(), which takes this lock again, and a
        // std::shared_mutex must not be locked twice by one thread, so the block has to end before
        // that call.
        std::shared_lock<std::shared_mutex> guard(m_settingsLock);
        std::string timestamp;
        if (m_showTimestamp) timestamp = DWTime::getCompactTimestamp();
        size_t bodyLength = message.size() >= S_MAX_MESSAGE ? S_MAX_MESSAGE : message.size();
        // Only a size estimate that saves reallocations. The 7 stands for a four-letter
        // abbreviation in "[", "] ", the 3 for "{" and "} ", the 2 for ": ".
        line.reserve(bodyLength + (m_showPrefix ? m_prefix.size() : 0) +
                     (m_showTimestamp ? timestamp.size() + 2 : 0) + (m_showSeverity ? 7 : 0) +
                     (m_showChannel ? channel.toString().size() + 3 : 0));
        if (m_showPrefix) line += m_prefix;
        if (m_showTimestamp) line += timestamp + ": ";
        if (m_showSeverity) line += "[" + severity.getAbbr() + "] ";
        if (m_showChannel) line += "{" + channel.toString() + "} ";
    }
    // A message of 5000 bytes keeps its first 3951 and its last 128 bytes, so the closing line end
    // survives the cut.
    if (message.size() >= S_MAX_MESSAGE) {
        line.append(message, 0, S_TRUNCATED_HEAD);
        line += S_TRUNCATION_MARKER;
        line.append(message, message.size() - S_TRUNCATED_TAIL, S_TRUNCATED_TAIL);
    } else {
        line += message;
    }
    output(line);
}

void DWLog::Writer::setPrefix(const std::string& prefix) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_prefix = prefix;
}
void DWLog::Writer::setShowChannel(bool show) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_showChannel = show;
}
void DWLog::Writer::setShowSeverity(bool show) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_showSeverity = show;
}
void DWLog::Writer::setShowPrefix(bool show) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_showPrefix = show;
}
void DWLog::Writer::setShowTimestamp(bool show) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_showTimestamp = show;
}
void DWLog::Writer::setFlush(bool flush) {
    std::unique_lock<std::shared_mutex> guard(m_settingsLock);
    m_flush = flush;
}
bool DWLog::Writer::getFlush() const {
    std::shared_lock<std::shared_mutex> guard(m_settingsLock);
    return m_flush;
}

// Timestamp and prefix are switched off here; a caller can turn them on again with the setters.
DWLog::StdWriter::StdWriter() : Writer("stdWriter") {
    setShowTimestamp(false);
    setShowPrefix(false);
}

void DWLog::StdWriter::output(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(m_outputLock);
    // A stream in an error state drops all further output, so the state is reset before the new
    // line is tried. Without a buffer it stays bad.
    if (!std::cout.good()) {
        std::cout.clear(std::cout.rdbuf() ? std::ios::goodbit : std::ios::badbit);
        std::cout << "\n---ALERT--- " << DWTime::getCompactTimestamp()
                  << "Standard output stream error state had to be reset.  Messages have been "
                     "lost, most likely due to insufficient space.  If you see this message, the "
                     "problem has since been alleviated.\n";
        std::cout.flush();
    }
    std::cout << line;
    if (getFlush()) std::cout.flush();
}

// A file that can't be opened does not make construction fail: the writer then drops its lines
// until open() or reopen() succeeds.
DWLog::FileWriter::FileWriter(const std::string& path) : Writer("fileWriter"), m_path(path) {
    open();
}

// The lock is released before the warning, which by then can reach only the writers still
// registered.
DWLog::FileWriter::~FileWriter() {
    bool closed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        closed = close();
    }
    if (!closed) DW_LOG_WARN(DWLogCh::DW_LOGGER, "Could not close file " + m_path);
}

// Called under the file lock and with m_file null; an open file here would be leaked. On failure
// m_file stays null and m_size is 0.
bool DWLog::FileWriter::_open() {
    std::string folder = DWDirTrimLast(m_path);
    // A path without a folder part needs no directory; otherwise a missing one is created, parents
    // included.
    if (folder.empty() || folder == m_path || DWDirExists(folder) || DWDirCreateRecursive(folder)) {
        // Never through a link: one planted in place of the log would take every line elsewhere.
        const int fd =
            ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_file = ::fdopen(fd, "ab+");
            // fdopen takes over the descriptor only when it succeeds, so on failure it has to be
            // closed here.
            if (!m_file) ::close(fd);
        }
        if (m_file) _addCrashDescriptor(fileno(m_file));
    }
    // Appending: what the file holds already counts against the cap.
    struct stat info;
    m_size =
        m_file && ::fstat(fileno(m_file), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return m_file != nullptr;
}

// An already open file counts as success and is left untouched, so repeated calls are harmless.
bool DWLog::FileWriter::open() {
    bool ok;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        ok = m_file != nullptr || _open();
    }
    if (!ok) DW_LOG_WARN(DWLogCh::DW_LOGGER, "Cannot open log file '" + m_path + "', going on.");
    return ok;
}

// Closing a writer that has no open file succeeds. The stream is given up even when fclose fails,
// since it must not be used after that call.
bool DWLog::FileWriter::close() {
    std::lock_guard<std::recursive_mutex> guard(m_fileLock);
    if (!m_file) return true;
    // Before fclose: once closed, the descriptor number can be reused by another file, and a crash
    // line would end up there.
    _removeCrashDescriptor(fileno(m_file));
    bool ok = fclose(m_file) == 0;
    m_file = nullptr;
    return ok;
}

void DWLog::FileWriter::output(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(m_fileLock);
    if (!m_file) return;
    // Rotation comes before the line that would pass the cap: with a cap of 1000 and 950 bytes
    // written, a line of 60 starts a new file. The test for m_size > 0 lets a line longer than the
    // cap into an empty file, where rotating would not help. When rotation fails the line is
    // dropped, so the file stays within its cap.
    if (m_maxSize > 0 && m_size > 0 && m_size + line.size() > m_maxSize && !_rotateForSize())
        return;
    fputs(line.c_str(), m_file);
    m_size += line.size();
    if (getFlush()) fflush(m_file);
}

// 0 turns the cap off. A lower cap takes effect with the next line written, not at once.
void DWLog::FileWriter::setMaxSize(uint64_t maxBytes) {
    std::lock_guard<std::recursive_mutex> guard(m_fileLock);
    m_maxSize = maxBytes;
}

// Under the file lock. The file operations log their own failures, and those lines come back
// here on the same thread: while rotating they are written only within the cap.
bool DWLog::FileWriter::_rotateForSize() {
    // A failing rename can log, and that line comes back through output() under the recursive
    // lock. This stops it from starting a second rotation inside the first.
    if (m_rotating) return false;
    const int64_t now = DWTime::getEpochTimeUsec();
    // After a failure, further tries wait one second, so that a lasting problem does not cost file
    // operations on each line. The test now >= m_failedRotationUsec ends the wait when the clock
    // was set back; 0 means no failure is pending.
    if (m_failedRotationUsec != 0 && now >= m_failedRotationUsec &&
        now - m_failedRotationUsec < 1'000'000)
        return false;
    m_rotating = true;
    const bool renamed = _renameForUpload();
    if (renamed) {
        // The rename moved the name only, and the open stream still leads to the old file. Close
        // and open are needed to get a new file under m_path.
        close();
        _open();
    }
    m_rotating = false;
    if (!renamed || !m_file) {
        m_failedRotationUsec = now;
        return false;
    }
    m_failedRotationUsec = 0;
    ++m_sizeRotations;
    return true;
}

// Rotation to path + "." + stamp + ".upload". No line is lost: the old file is renamed only when
// a new name is free, and a failed rename leaves the old file open for further lines.
bool DWLog::FileWriter::_renameForUpload() {
    // Without a file under the path there is nothing to move; the caller sees the same false as
    // for a failed move.
    if (!DWFileExists(m_path)) return false;
    std::string base = m_path + "." + DWTime::getCompactTimestamp();
    // A log "a.log" goes to "a.log.<stamp>.upload", then to "a.log.<stamp>_1.upload" when that
    // name is taken.
    std::string target = base + ".upload";
    // Two rotations within one second would reuse the name and replace the earlier file.
    for (int n = 1; DWFileExists(target) && n < 1000; ++n)
        target = base + "_" + DWIntToString(n) + ".upload";
    return DWFileMove(m_path, target);
}

// Starts a new file on request, whatever the size. The results are gathered under the lock and
// reported after it is released. After a failed rename the old file is opened again for appending,
// and false is returned.
bool DWLog::FileWriter::reopen() {
    bool closed, renamed = false, opened = false, existed;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        path = m_path;
        // Renamed while still open, so what the rename itself logs (its failure reason, say)
        // still reaches a file. A missing file needs no rename; a failed rename keeps
        // appending to the old file.
        existed = DWFileExists(m_path);
        if (existed) renamed = _renameForUpload();
        closed = close();
        opened = _open();
    }
    if (!closed) DW_LOG_WARN(DWLogCh::DW_LOGGER, "Could not close log file '" + path + "'!");
    if (existed && !renamed) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER, "Cannot rename log file " + path);
        return false;
    }
    if (!opened) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER, "Could not reopen file " + path);
        return false;
    }
    return true;
}

// --- statements and the registry ---

void DWLog::log(const Channel& channel, const Severity& severity, const std::string& message) {
    for (auto& writer : writerSnapshot()) writer->write(channel, severity, message);
}

// Both kinds of slash count as separators, so "a/b\\c.cpp" gives "c.cpp". Null gives an empty
// string.
std::string DWLog::fileBaseName(const char* path) {
    if (!path) return std::string();
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// g++ writes "ret Scope::name(params) const [with T = int]"; the qualified name is the text
// before the parameter list, after the last blank outside template brackets.
std::string DWLog::functionName(const char* prettyFunction) {
    if (!prettyFunction) return std::string();
    std::string text = prettyFunction;
    size_t with = text.find(" [with ");
    // Has to go first: the template part ends in "]" and would hide both the qualifiers and the
    // closing parenthesis.
    if (with != std::string::npos) text.erase(with);
    // Trailing qualifiers of a method: " const", " volatile", " &", " &&", " noexcept".
    for (bool cut = true; cut;) {
        // Repeated until nothing matches, as qualifiers can stack: " const &" loses " &" in one
        // round and " const" in a later one.
        cut = false;
        for (const char* q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (DWEndsWith(text, q)) {
                text.erase(text.size() - strlen(q));
                cut = true;
            }
        }
    }
    size_t end = text.size();
    // A text that does not end in ")" has no parameter list to cut, such as one ending in
    // "<lambda(int)>"; then the name runs to the end.
    size_t close = text.empty() || text.back() != ')' ? std::string::npos : text.size() - 1;
    if (close != std::string::npos) {
        int depth = 0;
        // Finds the parenthesis that opens the last group by counting depth, so
        // "A::operator()(int)" is cut before "(int)" and parameters that contain parentheses are
        // handled.
        for (size_t i = close + 1; i-- > 0;) {
            if (text[i] == ')')
                ++depth;
            else if (text[i] == '(' && --depth == 0) {
                end = i;
                break;
            }
        }
    }
    int angle = 0, paren = 0;
    size_t start = 0;
    // Going backwards, closing brackets raise the counts and opening ones lower them. The blank in
    // "Foo<int, int>::bar" is therefore passed over, and only a blank outside all brackets ends
    // the name.
    for (size_t i = end; i-- > 0;) {
        char c = text[i];
        if (c == '>')
            ++angle;
        else if (c == '<')
            --angle;
        else if (c == ')')
            ++paren;
        else if (c == '(')
            --paren;
        else if (c == ' ' && angle <= 0 && paren <= 0) {
            start = i + 1;
            break;
        }
    }
    while (start < end && (text[start] == '*' || text[start] == '&')) ++start;
    std::string name = text.substr(start, end - start);
    // Anonymous namespaces add nothing a reader of the log needs.
    for (size_t at; (at = name.find("{anonymous}::")) != std::string::npos;) name.erase(at, 13);
    return name;
}

// Gives, for instance, "DWLog.cpp:DWLog::log(12): ", with the line number in the parentheses after
// the function.
std::string DWLog::messagePrefix(const char* file, const char* prettyFunction, int line) {
    std::string prefix = fileBaseName(file) + ":" + functionName(prettyFunction) + "(";
    DWStringAppendInt(prefix, line);
    prefix += "): ";
    return prefix;
}

// Adds the source prefix in front and one line end behind, so text should come without its own.
void DWLog::logStatement(const Channel& channel, const Severity& severity, const char* file,
                         const char* prettyFunction, int line, const std::string& text) {
    std::string message = messagePrefix(file, prettyFunction, line);
    message.reserve(message.size() + text.size() + 1);
    message += text;
    message += "\n";
    log(channel, severity, message);
}

// Ownership passes in every case: a writer whose name is taken is destroyed and false is returned.
bool DWLog::registerWriter(Writer* writer) {
    DW_ASSERT(DWLogCh::DW_LOGGER, writer);
    std::shared_ptr<Writer> owned(writer);
    // Copied before the insertion, because the warning below needs the name after the writer is
    // gone.
    std::string name = owned->getName();
    bool inserted;
    {
        WriterRegistry& r = registry();
        std::unique_lock<std::shared_mutex> guard(r.lock);
        inserted = r.writers.emplace(name, owned).second;
    }
    if (!inserted) {
        // Destroys the refused writer before the warning is written, so its file, if it has one,
        // is already closed. The registry lock must be free by then too, since logging takes it.
        owned.reset();
        DW_LOG_WARN(DWLogCh::DW_LOGGER, "Could not register new writer '" + name +
                                            "', there already exists a writer with the same name!");
        return false;
    }
    // Standard output is always descriptor 1, while a file writer enters its own descriptor when
    // it opens its file. The raw pointer is still valid because owned holds the writer.
    if (dynamic_cast<StdWriter*>(writer)) _addCrashDescriptor(1);
    return true;
}

void DWLog::unregisterAllWriters() {
    std::map<std::string, std::shared_ptr<Writer>> removed;
    {
        WriterRegistry& r = registry();
        std::unique_lock<std::shared_mutex> guard(r.lock);
        // Swapping empties the registry in one step, so the lock is held only briefly and new
        // statements find no writers.
        removed.swap(r.writers);
    }
    for (auto& entry : removed)
        if (dynamic_cast<StdWriter*>(entry.second.get())) _removeCrashDescriptor(1);
    // The writers go here, outside the registry lock (a file writer may log while closing).
}

// The name is the one the FileWriter constructor sets. The result shares ownership, so the writer
// stays usable after being unregistered; it is null when there is none or when the entry is of
// another type.
std::shared_ptr<DWLog::FileWriter> DWLog::getFileWriter() {
    WriterRegistry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    auto it = r.writers.find("fileWriter");
    if (it == r.writers.end()) return nullptr;
    return std::dynamic_pointer_cast<FileWriter>(it->second);
}

// Reaches only the writers registered now; one that is added later keeps its own prefix.
void DWLog::setWriterPrefix(const std::string& prefix) {
    for (auto& writer : writerSnapshot()) writer->setPrefix(prefix);
}

// --- crash descriptors ---

void DWLog::_addCrashDescriptor(int fd) {
    if (fd < 0) return;
    for (auto& slot : s_crashFds) {
        // Set anew for each slot, since a failed exchange overwrites expected with the value
        // found.
        int expected = -1;
        // The exchange claims a free slot atomically, so two threads can't take the same one. When
        // all eight are in use the descriptor is not recorded, and crash lines will not reach it.
        if (slot.compare_exchange_strong(expected, fd)) return;
    }
}

// Frees one slot only, so a descriptor added twice has to be removed twice. An unknown one is
// ignored.
void DWLog::_removeCrashDescriptor(int fd) {
    for (auto& slot : s_crashFds) {
        int expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

// Uses nothing but atomic loads and write(), which may be called in a signal handler; keep
// allocation, locks and stdio out of it. The line goes past the stream buffers, so it can appear
// before buffered output.
void DWLog::_writeCrashLine(const char* line, size_t length) {
    for (auto& slot : s_crashFds) {
        int fd = slot.load();
        if (fd < 0) continue;
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd, line + done, length - done);
            // An interrupted write is tried again and a partial one goes on from done. Any other
            // failure gives up this descriptor only, and the next one still gets the line.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
}

// --- error texts ---

void DWLog::formatSystemError(uint32_t code, std::string* result) {
    DW_ASSERT(DWLogCh::DW_LOGGER, result);
    if (code == 0) {
        *result = "[0] <No error.>";
        return;
    }
    result->clear();
    DWStringPrintf(result, "[%u] ", code);
    char buffer[256];
    // The GNU strerror_r returns the text (possibly a static one) instead of filling the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
    if (text && *text) {
        *result += text;
    } else {
        *result += "<FormatMessage() failed. No error string available.>";
    }
}

// Differs from formatSystemError in printing the code as signed, so a negative code stays
// readable.
void DWLog::formatLibCError(int code, std::string* result) {
    DW_ASSERT(DWLogCh::DW_LOGGER, result);
    if (code == 0) {
        *result = "[0] <No error.>";
        return;
    }
    result->clear();
    DWStringPrintf(result, "[%d] ", code);
    char buffer[256];
    *result += strerror_r(code, buffer, sizeof(buffer));
}

void DWLog::getSystemErrorMessage(std::string* result) {
    // errno is saved first, because the calls that follow may change it. The two methods below do
    // the same.
    int code = errno;
    DW_ASSERT(DWLogCh::DW_LOGGER, result);
    formatSystemError(static_cast<uint32_t>(code), result);
}

void DWLog::netErrorMessage(std::string* result) {
    int code = errno;
    DW_ASSERT(DWLogCh::DW_LOGGER, result);
    formatSystemError(static_cast<uint32_t>(code), result);
}

void DWLog::errorMessageLibC(std::string* result) {
    int code = errno;
    DW_ASSERT(DWLogCh::DW_LOGGER, result);
    formatLibCError(code, result);
}

std::string DWLog::getDumpDirectory() {
    return std::string(LOG_FOLDER) + "/" + "dump";
}

// Cuts at most 3,996 bytes per block so that each block fits one log line with its head.
static constexpr size_t S_LOG_BLOCK_LIMIT = 3996;

// Prefers to cut at line ends. Text that fits one block stays unlabelled, empty text gives no
// blocks, and a null list is ignored.
void DWLog::splitIntoBlocks(const std::string& text, std::vector<std::string>* blocks) {
    if (blocks == nullptr) return;
    blocks->clear();
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        if (n - pos > S_LOG_BLOCK_LIMIT) {
            // The search covers this block's 3996 bytes only from its end backwards. rfind can run
            // on into earlier blocks, so a hit before pos counts as none.
            const size_t lf = text.rfind('\n', pos + S_LOG_BLOCK_LIMIT - 1);
            if (lf != std::string::npos && lf >= pos) {
                blocks->push_back(text.substr(pos, lf - pos));
                // The line end at the cut is dropped, as each block becomes a message with its
                // own. For 5000 bytes with the only line end at 3000, the blocks have 3000 and
                // 1999 bytes.
                pos = lf + 1;
            } else {
                // Without a line end the cut is hard: 5000 such bytes give 3996 and 1004, and
                // nothing is dropped.
                blocks->push_back(text.substr(pos, S_LOG_BLOCK_LIMIT));
                pos += S_LOG_BLOCK_LIMIT;
            }
        } else {
            size_t end = n;
            // Only one closing line end is removed; pos < n guarantees that there is a character
            // to look at.
            if (text[end - 1] == '\n') --end;
            blocks->push_back(text.substr(pos, end - pos));
            pos = n;
        }
    }
    // Labels are added in a second pass, since the total, as in "BLOCK #1/2:", is known only after
    // the split.
    const size_t count = blocks->size();
    if (count <= 1) return;
    for (size_t i = 0; i < count; ++i) {
        (*blocks)[i] =
            "BLOCK #" + std::to_string(i + 1) + "/" + std::to_string(count) + ":\n" + (*blocks)[i];
    }
}
