// Filter tokens, filter strings and the channel configuration derived from them.
#include <cerrno>
#include <cstdlib>

#include "DW.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {
int64_t nowSeconds() {
    return DWTime::getEpochTimeUsec() / 1000000;
}

// Reads like a stream extraction of a signed 64-bit number: leading white space, an optional
// sign, digits; what follows the digits is ignored. No digits or overflow is a failure.
bool readExpiry(const std::string& text, int64_t& out) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    out = v;
    return true;
}
}  // namespace

// --- tokens ---

DWLog::FilterToken::FilterToken(bool exclude, const Severity* severity, int severityMode,
                                int64_t expiryTime)
    : m_expiryTime(expiryTime),
      m_exclude(exclude),
      m_severityMode(severity ? severityMode : S_MODE_AND_ABOVE),
      m_severity(severity) {}

DWLog::FilterToken::~FilterToken() = default;

bool DWLog::FilterToken::equals(const FilterToken& other) const {
    return m_exclude == other.m_exclude && m_severity == other.m_severity &&
           m_severityMode == other.m_severityMode && m_expiryTime == other.m_expiryTime;
}

std::string DWLog::FilterToken::toString() const {
    std::string text = m_exclude ? "-" : "";
    text += getChannelName() + ",";
    if (m_severity) {
        static const char S_MODE_SUFFIX[] = {'=', '+', '-'};
        text += m_severity->toString();
        text += S_MODE_SUFFIX[m_severityMode];
    } else {
        text += "*";
    }
    if (m_expiryTime > 0) text += "," + DWInt64ToString(m_expiryTime);
    return text;
}

bool DWLog::FilterToken::isExpired(int64_t now) const {
    if (m_expiryTime == 0) return false;
    if (now == 0) now = nowSeconds();
    return now >= m_expiryTime;
}

DWLog::ChannelFilterToken::ChannelFilterToken(const Channel& channel, bool exclude,
                                              const Severity* severity, int severityMode,
                                              int64_t expiryTime)
    : FilterToken(exclude, severity, severityMode, expiryTime), m_channel(&channel) {}

void DWLog::ChannelFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    DW_ASSERT(DWLogCh::DW_LOGGER, channelList.empty());
    channelList.push_back(m_channel);
}
std::string DWLog::ChannelFilterToken::getChannelName() const {
    return m_channel->toString();
}
bool DWLog::ChannelFilterToken::equals(const FilterToken& other) const {
    auto* o = dynamic_cast<const ChannelFilterToken*>(&other);
    return o && o->m_channel == m_channel && FilterToken::equals(other);
}
DWLog::FilterToken* DWLog::ChannelFilterToken::clone() const {
    return new ChannelFilterToken(*m_channel, isExclude(), getSeverity(), getSeverityMode(),
                                  getExpiryTime());
}

DWLog::MetaChannelFilterToken::MetaChannelFilterToken(const MetaChannel& metaChannel, bool exclude,
                                                      const Severity* severity, int severityMode,
                                                      int64_t expiryTime)
    : FilterToken(exclude, severity, severityMode, expiryTime), m_metaChannel(&metaChannel) {}

void DWLog::MetaChannelFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    DW_ASSERT(DWLogCh::DW_LOGGER, channelList.empty());
    channelList = m_metaChannel->getChannels();
}
std::string DWLog::MetaChannelFilterToken::getChannelName() const {
    return m_metaChannel->toString();
}
bool DWLog::MetaChannelFilterToken::equals(const FilterToken& other) const {
    auto* o = dynamic_cast<const MetaChannelFilterToken*>(&other);
    return o && o->m_metaChannel == m_metaChannel && FilterToken::equals(other);
}
DWLog::FilterToken* DWLog::MetaChannelFilterToken::clone() const {
    return new MetaChannelFilterToken(*m_metaChannel, isExclude(), getSeverity(), getSeverityMode(),
                                      getExpiryTime());
}

DWLog::AllChannelsFilterToken::AllChannelsFilterToken(bool exclude, const Severity* severity,
                                                      int severityMode, int64_t expiryTime)
    : FilterToken(exclude, severity, severityMode, expiryTime) {}

void DWLog::AllChannelsFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    DW_ASSERT(DWLogCh::DW_LOGGER, channelList.empty());
    channelList = Channel::all();
}
std::string DWLog::AllChannelsFilterToken::getChannelName() const {
    return "*";
}
bool DWLog::AllChannelsFilterToken::equals(const FilterToken& other) const {
    return dynamic_cast<const AllChannelsFilterToken*>(&other) && FilterToken::equals(other);
}
DWLog::FilterToken* DWLog::AllChannelsFilterToken::clone() const {
    return new AllChannelsFilterToken(isExclude(), getSeverity(), getSeverityMode(),
                                      getExpiryTime());
}

// --- token lists ---

DWLog::FilterTokens::FilterTokens() = default;

DWLog::FilterTokens::FilterTokens(std::unique_ptr<FilterToken> token) {
    DW_ASSERT(DWLogCh::DW_LOGGER, token != NULL);
    m_tokens.push_back(std::move(token));
}

DWLog::FilterTokens::FilterTokens(const FilterTokens& other) {
    for (const auto& t : other.m_tokens) m_tokens.emplace_back(t->clone());
}

DWLog::FilterTokens& DWLog::FilterTokens::operator=(const FilterTokens& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& t : other.m_tokens) m_tokens.emplace_back(t->clone());
    return *this;
}

DWLog::FilterTokens::~FilterTokens() = default;

void DWLog::FilterTokens::append(std::unique_ptr<FilterToken> filterToken) {
    DW_ASSERT(DWLogCh::DW_LOGGER, filterToken != NULL);
    m_tokens.push_back(std::move(filterToken));
}

void DWLog::FilterTokens::clear() {
    m_tokens.clear();
}

std::string DWLog::FilterTokens::toString() const {
    std::string text;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        if (i) text += " ; ";
        text += m_tokens[i]->toString();
    }
    return text;
}

bool DWLog::FilterTokens::hasExpired(int64_t now) const {
    if (now == 0) now = nowSeconds();
    for (const auto& t : m_tokens)
        if (t->isExpired(now)) return true;
    return false;
}

void DWLog::FilterTokens::extractExpired(FilterTokens& other) {
    int64_t now = nowSeconds();
    std::vector<std::unique_ptr<FilterToken>> kept;
    for (auto& t : m_tokens) {
        if (t->isExpired(now))
            other.m_tokens.push_back(std::move(t));
        else
            kept.push_back(std::move(t));
    }
    m_tokens.swap(kept);
}

bool DWLog::FilterTokens::removeFirstEqual(const FilterToken& token) {
    for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it) {
        if ((*it)->equals(token)) {
            m_tokens.erase(it);
            return true;
        }
    }
    return false;
}

// Grammar, after upper-casing the whole text:
//   filter   = token { ";" token }                      (pieces trimmed, empty ones dropped)
//   token    = channels "," severity [ "," expiry ]     (parts trimmed, empty ones dropped)
//   channels = [ "+" | "-" ] ( "*" | META_CHANNEL | CHANNEL )
//   severity = "*" | SEVERITY [ "=" | "+" | "-" ]
//   expiry   = seconds since 1970
namespace {

using FilterToken = DWLog::FilterToken;

// The expiry part; false (logged) when it is no number or has passed.
bool readTokenExpiry(const std::string& token, const std::string& part, int64_t& expiry) {
    if (!readExpiry(part, expiry)) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER,
                    "Filter token '" + token + "' has an incorrect format, skipping it.");
        return false;
    }
    if (expiry < nowSeconds()) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER,
                    "Temporary filter token '" + token + "' had expired already, skipping it.");
        return false;
    }
    return true;
}

// What a token's channels part names: every channel (both null), a meta channel or a channel.
struct TokenChannels {
    bool exclude = false;
    const DWLog::MetaChannel* meta = nullptr;
    const DWLog::Channel* channel = nullptr;
};

bool readTokenChannels(const std::string& token, std::string part, TokenChannels& channels) {
    if (part[0] == '+') {
        part.erase(0, 1);
    } else if (part[0] == '-') {
        part.erase(0, 1);
        channels.exclude = true;
    }
    DWTrim(part);
    if (part == "*") return true;
    channels.meta = DWLog::MetaChannel::getByName(part);
    if (!channels.meta) channels.channel = DWLog::Channel::getByName(part);
    if (channels.meta || channels.channel) return true;
    DW_LOG_WARN(DWLogCh::DW_LOGGER,
                "Channel '" + part + "' is not a valid channel or meta channel name, skipping '" +
                    token + "'.");
    return false;
}

// The severity part: null for "*" (every severity), and the mode its suffix gives.
bool readTokenSeverity(const std::string& token, std::string part, const DWLog::Severity*& severity,
                       int& mode) {
    mode = FilterToken::S_MODE_AND_ABOVE;
    bool suffix = false;
    const char last = part.back();
    if (last == '+' || last == '-' || last == '=') {
        mode = last == '+'   ? FilterToken::S_MODE_AND_ABOVE
               : last == '-' ? FilterToken::S_MODE_AND_BELOW
                             : FilterToken::S_MODE_EXACT;
        suffix = true;
        part.pop_back();
    }
    DWTrim(part);
    if (part == "*") {
        if (suffix) {
            DW_LOG_WARN(DWLogCh::DW_LOGGER,
                        "Illegal filter string, part '" + token +
                            "' contains illegal combination of '*' and postfix, skipping it.");
            return false;
        }
        mode = FilterToken::S_MODE_AND_ABOVE;
        return true;
    }
    severity = DWLog::Severity::getByName(part);
    if (severity) return true;
    DW_LOG_WARN(DWLogCh::DW_LOGGER,
                "Severity '" + part + "' is not a valid severity name, skipping '" + token + "'.");
    return false;
}

// One upper-cased token; null (logged) when it is skipped.
std::unique_ptr<FilterToken> parseFilterToken(const std::string& token) {
    std::vector<std::string> parts;
    DWSplitList(parts, token, ",", false, true);
    if (parts.size() != 2 && parts.size() != 3) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER,
                    "Filter token '" + token + "' has an incorrect format, skipping it.");
        return nullptr;
    }
    int64_t expiry = 0;
    if (parts.size() == 3 && !readTokenExpiry(token, parts[2], expiry)) return nullptr;
    TokenChannels channels;
    const DWLog::Severity* severity = nullptr;
    int mode = FilterToken::S_MODE_AND_ABOVE;
    if (!readTokenChannels(token, parts[0], channels) ||
        !readTokenSeverity(token, parts[1], severity, mode))
        return nullptr;
    if (channels.meta)
        return std::make_unique<DWLog::MetaChannelFilterToken>(*channels.meta, channels.exclude,
                                                               severity, mode, expiry);
    if (channels.channel)
        return std::make_unique<DWLog::ChannelFilterToken>(*channels.channel, channels.exclude,
                                                           severity, mode, expiry);
    return std::make_unique<DWLog::AllChannelsFilterToken>(channels.exclude, severity, mode,
                                                           expiry);
}

}  // namespace

bool DWLog::FilterTokens::parseString(const std::string& text) {
    bool allParsed = true;
    std::vector<std::string> tokenTexts;
    DWSplitList(tokenTexts, DWToUpper(text), ";", false, true);
    for (const std::string& token : tokenTexts) {
        std::unique_ptr<FilterToken> parsed = parseFilterToken(token);
        if (parsed)
            append(std::move(parsed));
        else
            allParsed = false;
    }
    return allParsed;
}

// --- channel configuration ---

DWLog::ChannelConfig::ChannelConfig() {
    setFilterTokens(S_DEFAULT_FILTER);
}

// Under the exclusive lock. Each channel's mask is computed whole and stored with one atomic
// write, so a reader sees the old mask or the new one, never a mixture.
void DWLog::ChannelConfig::_updateChannelMasks() {
    if (m_filter.empty()) m_filter = S_DEFAULT_FILTER;
    uint8_t masks[S_MAX_CHANNELS] = {};
    const auto& severities = Severity::all();
    for (const auto& token : m_filter.tokens()) {
        uint8_t bits = 0;
        for (const Severity* s : severities) {
            const Severity* t = token->getSeverity();
            bool covered = !t || (token->getSeverityMode() == FilterToken::S_MODE_EXACT
                                      ? s->getId() == t->getId()
                                  : token->getSeverityMode() == FilterToken::S_MODE_AND_ABOVE
                                      ? s->getId() >= t->getId()
                                      : s->getId() <= t->getId());
            if (covered) bits = static_cast<uint8_t>(bits | (1u << s->getId()));
        }
        std::vector<const Channel*> covered;
        token->fillChannels(covered);
        for (const Channel* c : covered) {
            if (token->isExclude())
                masks[c->getId()] = static_cast<uint8_t>(masks[c->getId()] & ~bits);
            else
                masks[c->getId()] = static_cast<uint8_t>(masks[c->getId()] | bits);
        }
    }
    for (size_t i = 0; i < S_MAX_CHANNELS; ++i)
        m_masks[i].store(masks[i], std::memory_order_relaxed);
}

bool DWLog::ChannelConfig::setFilterFromString(const std::string& text) {
    if (text.empty()) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER,
                    "Attempt to set filter string to an empty string, setting default filter.");
        setFilterTokens(S_DEFAULT_FILTER);
        return true;
    }
    FilterTokens tokens;
    bool allParsed = tokens.parseString(text);
    if (tokens.empty()) {
        DW_LOG_WARN(DWLogCh::DW_LOGGER,
                    "Could not change filter string to [" + text + "]: could not parse any token!");
        return false;
    }
    if (!allParsed)
        DW_LOG_WARN(DWLogCh::DW_LOGGER, "Changing log filter to [" + text +
                                            "]: not all tokens were parsed successfully.");
    setFilterTokens(tokens);
    return true;
}

void DWLog::ChannelConfig::setFilterTokens(const FilterTokens& tokens) {
    FilterTokens copy = tokens;  // the caller's list may be our own filter
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_filter = copy;
        _updateChannelMasks();
    }
    logLogFilter();
}

void DWLog::ChannelConfig::addFilterTokens(const FilterTokens& tokens) {
    FilterTokens copy = tokens;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        for (const auto& t : copy.tokens())
            m_filter.append(std::unique_ptr<FilterToken>(t->clone()));
        _updateChannelMasks();
    }
    logLogFilter();
}

void DWLog::ChannelConfig::removeFilterTokens(const FilterTokens& tokens) {
    FilterTokens copy = tokens;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        for (const auto& t : copy.tokens()) m_filter.removeFirstEqual(*t);
        _updateChannelMasks();
    }
    logLogFilter();
}

void DWLog::ChannelConfig::setFilter(std::unique_ptr<FilterToken> filterToken) {
    DW_ASSERT(DWLogCh::DW_LOGGER, filterToken != NULL);
    FilterTokens tokens(std::move(filterToken));
    setFilterTokens(tokens);
}

void DWLog::ChannelConfig::purgeExpiredTokens() {
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        if (!m_filter.hasExpired()) return;
    }
    FilterTokens removed;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_filter.extractExpired(removed);
        _updateChannelMasks();
    }
    for (const auto& t : removed.tokens())
        DW_LOG_INFO(DWLogCh::DW_LOGGER,
                    "Expired log filter token [" + t->toString() + "] removed.");
    logLogFilter();
}

std::string DWLog::ChannelConfig::getFilterString() const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_filter.toString();
}

void DWLog::ChannelConfig::logLogFilter() const {
    DW_LOG_INFO(DWLogCh::DW_LOGGER, "Log filter set to [" + getFilterString() + "].");
}
