// Logging: severities, channels and meta channels, the channel configuration that the filter
// strings set, and the writers.
//
// A log statement:   DW_LOG_WARN(DWLogCh::DW_FILE, "Could not open '" + path + "'");
// The text expression is evaluated only when the channel has the severity enabled, so a disabled
// statement costs one bit test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "DWEnumeration.h"

class DWLog {
public:
    class Severity : public DWEnumerationWithId<unsigned short> {
    public:
        static constexpr size_t S_ABBR_LENGTH = 4;
        Severity(const std::string& abbreviation, const std::string& name);
        const std::string& getAbbr() const { return m_abbr; }
        // The severity registered under the (upper-cased) name, or null.
        static const Severity* getByName(const std::string& name);
        static const std::vector<const Severity*>& all();

    private:
        std::string m_abbr;
    };

    class Channel : public DWEnumerationWithId<unsigned short> {
    public:
        explicit Channel(const std::string& name);
        // The channel registered under exactly that name, or null.
        static const Channel* getByName(const std::string& name);
        static const std::vector<const Channel*>& all();
    };

    class MetaChannel : public DWEnumeration {
    public:
        MetaChannel(const std::string& name, size_t count, const Channel* const* channels);
        const std::vector<const Channel*>& getChannels() const { return m_channels; }
        static const MetaChannel* getByName(const std::string& name);
        static const std::vector<const MetaChannel*>& all();

    private:
        std::vector<const Channel*> m_channels;
    };

    // One filter token: switches a set of severities on (or off) for a set of channels, until
    // its expiry time (seconds since 1970; 0 never expires).
    class FilterToken {
    public:
        // Severity modes: exactly the severity, it and every more severe one, it and every less
        // severe one.
        enum { S_MODE_EXACT = 0, S_MODE_AND_ABOVE = 1, S_MODE_AND_BELOW = 2 };
        FilterToken(bool exclude, const Severity* severity, int severityMode, int64_t expiryTime);
        virtual ~FilterToken();
        // Fills an empty list with the channels the token covers.
        virtual void fillChannels(std::vector<const Channel*>& channelList) const = 0;
        virtual std::string getChannelName() const = 0;
        virtual bool equals(const FilterToken& other) const;
        virtual FilterToken* clone() const = 0;
        std::string toString() const;
        // now 0 means the current time.
        bool isExpired(int64_t now = 0) const;
        bool isExclude() const { return m_exclude; }
        const Severity* getSeverity() const { return m_severity; }
        int getSeverityMode() const { return m_severityMode; }
        int64_t getExpiryTime() const { return m_expiryTime; }

    private:
        int64_t m_expiryTime;
        bool m_exclude;
        int m_severityMode;
        const Severity* m_severity;
    };

    class ChannelFilterToken : public FilterToken {
    public:
        ChannelFilterToken(const Channel& channel, bool exclude, const Severity* severity,
                           int severityMode, int64_t expiryTime = 0);
        void fillChannels(std::vector<const Channel*>& channelList) const override;
        std::string getChannelName() const override;
        bool equals(const FilterToken& other) const override;
        FilterToken* clone() const override;

    private:
        const Channel* m_channel;
    };

    class MetaChannelFilterToken : public FilterToken {
    public:
        MetaChannelFilterToken(const MetaChannel& metaChannel, bool exclude,
                               const Severity* severity, int severityMode, int64_t expiryTime = 0);
        void fillChannels(std::vector<const Channel*>& channelList) const override;
        std::string getChannelName() const override;
        bool equals(const FilterToken& other) const override;
        FilterToken* clone() const override;

    private:
        const MetaChannel* m_metaChannel;
    };

    class AllChannelsFilterToken : public FilterToken {
    public:
        AllChannelsFilterToken(bool exclude, const Severity* severity, int severityMode,
                               int64_t expiryTime = 0);
        void fillChannels(std::vector<const Channel*>& channelList) const override;
        std::string getChannelName() const override;
        bool equals(const FilterToken& other) const override;
        FilterToken* clone() const override;
    };

    // An ordered list of tokens that owns them.
    class FilterTokens {
    public:
        FilterTokens();
        explicit FilterTokens(std::unique_ptr<FilterToken> token);
        FilterTokens(const FilterTokens& other);
        FilterTokens& operator=(const FilterTokens& other);
        ~FilterTokens();
        void append(std::unique_ptr<FilterToken> filterToken);
        void clear();
        bool empty() const { return m_tokens.empty(); }
        size_t size() const { return m_tokens.size(); }
        const std::vector<std::unique_ptr<FilterToken>>& tokens() const { return m_tokens; }
        // Tokens joined by " ; ".
        std::string toString() const;
        // Appends the tokens of the text; false when any token was skipped (each logged).
        bool parseString(const std::string& text);
        // Moves the tokens expired now, in order, to the end of other.
        void extractExpired(FilterTokens& other);
        // Deletes the first token that equals the given one; false when none does.
        bool removeFirstEqual(const FilterToken& token);
        bool hasExpired(int64_t now = 0) const;

    private:
        std::vector<std::unique_ptr<FilterToken>> m_tokens;
    };

    // Per channel id, one bit per severity id, derived from the active filter. The enabled test
    // is one relaxed atomic load and a bit test, so statements on any number of threads share
    // no lock; the filter and the recomputation of the masks are guarded by the shared lock.
    class ChannelConfig {
    public:
        static constexpr size_t S_MAX_CHANNELS = 256;
        ChannelConfig();
        bool isEnabled(const Channel& channel, const Severity& severity) const {
            size_t id = channel.getId();
            return id < S_MAX_CHANNELS &&
                   ((m_masks[id].load(std::memory_order_relaxed) >> severity.getId()) & 1u) != 0;
        }
        bool setFilterFromString(const std::string& text);
        void setFilterTokens(const FilterTokens& tokens);
        void addFilterTokens(const FilterTokens& tokens);
        void removeFilterTokens(const FilterTokens& tokens);
        void setFilter(std::unique_ptr<FilterToken> filterToken);
        void purgeExpiredTokens();
        std::string getFilterString() const;
        void logLogFilter() const;

    private:
        void _updateChannelMasks();
        mutable std::shared_mutex m_lock;
        // Zero (everything off) until the constructor applies the default filter; statically
        // zero-initialised so that statements of earlier static constructors are safe.
        std::atomic<uint8_t> m_masks[S_MAX_CHANNELS] = {};
        FilterTokens m_filter;
    };

    static const FilterTokens S_DEFAULT_FILTER;
    static const FilterTokens S_INFO_FILTER;
    static const FilterTokens S_WARN_FILTER;
    static const FilterTokens S_ALL_ON_FILTER;
    static const FilterTokens S_ALL_OFF_FILTER;

    class Writer {
    public:
        explicit Writer(const std::string& name);
        virtual ~Writer();
        std::string getName() const { return m_name; }
        // Formats the line (head parts as switched on, 4096-character truncation) and outputs it.
        virtual void write(const Channel& channel, const Severity& severity,
                           const std::string& message);
        virtual void output(const std::string& line) = 0;

        void setPrefix(const std::string& prefix);
        void setShowChannel(bool show);
        void setShowSeverity(bool show);
        void setShowPrefix(bool show);
        void setShowTimestamp(bool show);
        void setFlush(bool flush);

    protected:
        bool getFlush() const;

    private:
        const std::string m_name;
        mutable std::shared_mutex m_settingsLock;
        bool m_showChannel = false;
        bool m_showSeverity = true;
        bool m_showPrefix = true;
        bool m_showTimestamp = true;
        bool m_flush = true;
        std::string m_prefix;
    };

    class StdWriter : public Writer {
    public:
        StdWriter();
        void output(const std::string& line) override;

    private:
        std::recursive_mutex m_outputLock;
    };

    class FileWriter : public Writer {
    public:
        explicit FileWriter(const std::string& path);
        ~FileWriter() override;
        void output(const std::string& line) override;
        bool open();
        bool close();
        // Rotation: the file moves to path + "." + time stamp + ".upload" and a new file opens.
        bool reopen();
        std::string getPath() const { return m_path; }
        // A line that would take the file past maxBytes rotates it first, as reopen does; 0
        // (the default) sets no cap. While a rotation fails (retried at most once a second),
        // lines past the cap are dropped: the file never grows beyond it.
        void setMaxSize(uint64_t maxBytes);
        // How many times the cap has rotated the file: the owner prunes old files after one.
        uint64_t getSizeRotations() const { return m_sizeRotations.load(); }

    private:
        bool _open();
        bool _renameForUpload();
        bool _rotateForSize();
        std::string m_path;
        FILE* m_file = nullptr;
        std::recursive_mutex m_fileLock;
        // Under the file lock.
        uint64_t m_maxSize = 0;
        uint64_t m_size = 0;
        bool m_rotating = false;
        int64_t m_failedRotationUsec = 0;
        std::atomic<uint64_t> m_sizeRotations{0};
    };

    static const Severity TRACE;
    static const Severity INFO;
    static const Severity WARN;
    static const Severity ERROR;

    static ChannelConfig s_channelConfig;

    static bool isEnabled(const Channel& channel, const Severity& severity) {
        return s_channelConfig.isEnabled(channel, severity);
    }
    // Writes the message to every registered writer; does not test the filter.
    static void log(const Channel& channel, const Severity& severity, const std::string& message);
    // Builds "file:function(line): text\n" and logs it (the body of every log statement).
    static void logStatement(const Channel& channel, const Severity& severity, const char* file,
                             const char* prettyFunction, int line, const std::string& text);
    // "file:function(line): " for a source position (file cut after its last '/' or '\').
    static std::string messagePrefix(const char* file, const char* prettyFunction, int line);
    // The qualified function name out of __PRETTY_FUNCTION__ ("void A::b(int)" gives "A::b").
    static std::string functionName(const char* prettyFunction);
    static std::string fileBaseName(const char* path);

    // Takes ownership in every case; false (and the writer destroyed) when the name is taken.
    static bool registerWriter(Writer* writer);
    static void unregisterAllWriters();
    static std::shared_ptr<FileWriter> getFileWriter();
    static void setWriterPrefix(const std::string& prefix);

    // "[code] text" error texts: the last system error (errno), the last socket error (errno) and
    // the C library's errno.
    static void getSystemErrorMessage(std::string* result);
    static void netErrorMessage(std::string* result);
    static void errorMessageLibC(std::string* result);
    static void formatSystemError(uint32_t code, std::string* result);
    static void formatLibCError(int code, std::string* result);

    // The descriptors that the fatal-signal path writes its lines to with write(2): the open
    // log files and, while a standard-output writer is registered, standard output.
    static void _addCrashDescriptor(int fd);
    static void _removeCrashDescriptor(int fd);
    // Writes one finished line to every crash descriptor; async-signal-safe.
    static void _writeCrashLine(const char* line, size_t length);

    static std::string getDumpDirectory();  // "Logs/dump"
    // Cuts a long text into blocks of at most 3,996 bytes, at the last line feed before the limit
    // where there is one; several blocks are prefixed "BLOCK #i/n:\n". The list is emptied first.
    static void splitIntoBlocks(const std::string& text, std::vector<std::string>* blocks);
    static const char* const LOG_FOLDER;  // "Logs"
};

// The channels as global objects: DWLogCh::DW_FILE, DWLogCh::CLI_BRAIN, ...
namespace DWLogCh {
#define DW_LOG_CHANNEL(name) extern const DWLog::Channel name;
#include "DWLogChannels.h"
#undef DW_LOG_CHANNEL
}  // namespace DWLogCh

std::string DWToUpper(const std::string& text);

#define DW_LOG(channel, severity, text)                                                         \
    do {                                                                                        \
        if (DWLog::isEnabled((channel), (severity)))                                            \
            DWLog::logStatement((channel), (severity), __FILE__, __PRETTY_FUNCTION__, __LINE__, \
                                (text));                                                        \
    } while (0)

#define DW_LOG_TRACE(channel, text) DW_LOG(channel, DWLog::TRACE, text)
#define DW_LOG_INFO(channel, text) DW_LOG(channel, DWLog::INFO, text)
#define DW_LOG_WARN(channel, text) DW_LOG(channel, DWLog::WARN, text)
#define DW_LOG_ERROR(channel, text) DW_LOG(channel, DWLog::ERROR, text)
