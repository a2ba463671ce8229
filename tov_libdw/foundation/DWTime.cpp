/*
 * Supplies the time functions: wall-clock readings, date and duration texts, HTTP date parsing, a
 * high-resolution clock and an interval timer. Dates are converted with integer calendar
 * arithmetic on day counts since 1970, in both directions, without the C library's time zone
 * handling. HiResTimer pairs one wall-clock reading with one monotonic reading at construction and
 * afterwards adds the monotonic time elapsed, falling back to the wall clock once a reading has
 * failed. DWTimer reads no clock itself; its callers pass in the current time.
 */
#include "DWTime.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "DW.h"
#include "DWStrUtils.h"

namespace {

// The order matters: the weekday formula in getFormattedDateFromEpochTimeSec yields 0 for Sunday.
const char* const S_WEEKDAYS[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
const char* const S_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// These patterns are read by _parseHttpDate, not by strptime, so they may use only the letters its
// switch knows.
const char* const S_RFC1123 = "%a, %d %b %Y %H:%M:%S GMT";
const char* const S_RFC850 = "%A, %d-%b-%y %H:%M:%S GMT";
const char* const S_ANSI_C = "%a %b %d %H:%M:%S %Y";

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days before the month within a March-based year: April is month 1 there, (153 + 2) / 5 = 31,
    // the length of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. That date gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, using the same March-based years and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take the leap days out before dividing by 365. Without them the last day of
    // an era, 146096, would give year 400; with them it is 145999 / 365 = 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// Rounds towards negative infinity where C++ division rounds towards zero. Second -1 thus falls on
// day -1, leaving 86399 as the second of that day instead of a negative one.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool isLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int64_t y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; _parseHttpDate checks that first.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Exactly `count` decimal digits at pos.
bool readDigits(const std::string& text, size_t& pos, int count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The position moves only after all digits were accepted; value, however, may hold a partial
    // number when the function returns false.
    pos += count;
    return true;
}

// One of the names at pos, compared ignoring case; abbreviated to `length` characters when
// length is not 0. Yields the index.
bool readName(const std::string& text, size_t& pos, const char* const* names, int count,
              size_t length, int& index) {
    for (int i = 0; i < count; ++i) {
        const std::string name = length ? std::string(names[i], length) : std::string(names[i]);
        // The length is tested first, so the comparison never reaches past the end of the text.
        if (pos + name.size() <= text.size() &&
            DWCharsEqualI(text.c_str() + pos, name.c_str(), name.size())) {
            pos += name.size();
            index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void DWGetTimeOfDay(DWTimeOfDay* out) {
    if (!out) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    out->seconds = static_cast<int64_t>(tv.tv_sec);
    out->microseconds = static_cast<int32_t>(tv.tv_usec);
}

// Wall-clock time, which can jump in either direction when the system time is set; intervals are
// better measured with refTimeUsec.
int64_t DWTime::getEpochTimeUsec() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string DWTime::getCompactTimestamp() {
    time_t now = static_cast<time_t>(getEpochTimeUsec() / 1000000);
    tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    // The text is in UTC. tm_year counts from 1900, so 2024 is 124 and prints as 24; tm_mon starts
    // at 0.
    snprintf(buf, sizeof(buf), "%02d%02d%02d_%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::string DWTime::formatDurationUsec(int64_t d) {
    struct Unit {
        int64_t size;
        const char* name;
    };
    // Largest first; below 1 ms the count is written as an integer.
    static const Unit units[] = {{86400000000LL, "d"},
                                 {3600000000LL, "h"},
                                 {60000000LL, "m"},
                                 {1000000LL, "s"},
                                 {1000LL, "ms"}};
    // The first unit that fits wins: 90,000,000 us is less than a day or an hour, so it becomes
    // 1.5 minutes. Negative durations fit no unit and are written in microseconds.
    for (const Unit& unit : units) {
        if (d >= unit.size)
            return DWDoubleToString(2, static_cast<double>(d) / static_cast<double>(unit.size)) +
                   unit.name;
    }
    return DWInt64ToString(d) + "us";
}

bool DWTime::getFormattedDateFromEpochTimeSec(std::string& out, int64_t seconds) {
    const int64_t days = floorDiv(seconds, 86400);
    int64_t y = 0, m = 0, d = 0, secOfDay = 0;
    // Bound the day count first so the calendar arithmetic cannot overflow.
    if (days > 4000000 || days < -4000000) {
        // Four million days are over 10,900 years either way, well beyond the four-digit years
        // accepted below; -1 sends such input down the same failure path, which leaves out
        // untouched.
        y = -1;
    } else {
        secOfDay = seconds - days * 86400;
        civilFromDays(days, y, m, d);
    }
    if (y < 0 || y > 9999) {
        DW_LOG_WARN(DWLogCh::DW_TIME,
                    "Could not convert current time '" + DWInt64ToString(seconds) + "'");
        return false;
    }
    // Adding 11 keeps the sum positive for days before 1970: day 0 gives 11 % 7 = 4, Thursday, and
    // day -1 gives 10 % 7 = 3, Wednesday.
    const int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
    std::string text;
    DWStringPrintf(&text, "%.3s, %02d %s %04d %02d:%02d:%02d GMT", S_WEEKDAYS[weekday],
                   static_cast<int>(d), S_MONTHS[m - 1], static_cast<int>(y),
                   static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                   static_cast<int>(secOfDay % 60));
    out = text;
    return true;
}

// A small format-driven reader for the three HTTP date forms: %a %A %b take English names (any
// case), %d %H %M %S two digits, %Y four, %y two; every other character must match itself. The
// whole text must be used, apart from surrounding white space.
bool DWTime::_parseHttpDate(const std::string& input, const char* format, int64_t& out) {
    std::string text = input;
    DWTrim(text);
    size_t pos = 0;
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, ignored = 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            if (pos >= text.size() || text[pos] != *f) return false;
            ++pos;
            continue;
        }
        ++f;
        bool ok = false;
        switch (*f) {
            case 'a':
                // The weekday has to be a known name, but its index is dropped; the date comes
                // from the other fields alone.
                ok = readName(text, pos, S_WEEKDAYS, 7, 3, ignored);
                break;
            case 'A':
                ok = readName(text, pos, S_WEEKDAYS, 7, 0, ignored);
                break;
            case 'b':
                ok = readName(text, pos, S_MONTHS, 12, 3, month);
                // From the table's index to a month of 1 to 12.
                ++month;
                break;
            case 'd':
                ok = readDigits(text, pos, 2, day);
                break;
            case 'Y':
                ok = readDigits(text, pos, 4, year);
                break;
            case 'y':
                ok = readDigits(text, pos, 2, year);
                // Two-digit years run from 1970 to 2069: 70 becomes 1970 and 69 becomes 2069.
                year += year < 70 ? 2000 : 1900;
                break;
            case 'H':
                ok = readDigits(text, pos, 2, hour);
                break;
            case 'M':
                ok = readDigits(text, pos, 2, minute);
                break;
            case 'S':
                ok = readDigits(text, pos, 2, second);
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) return false;
    }
    if (pos != text.size()) return false;
    // The month test must come before daysInMonth, which indexes a table with it. A leap second
    // written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    // For example, 00:01:05 on 1970-01-02 is 1 * 86400 + 60 + 5 = 86465.
    out = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// Tries the three forms in turn and writes out only on success. Each form that fails leaves an
// Info line; the warning comes only when none has matched.
bool DWTime::getEpochTimeSecFromHttpDate(const std::string& text, int64_t& out) {
    int64_t seconds = 0;
    if (_parseHttpDate(text, S_RFC1123, seconds)) {
        out = seconds;
        return true;
    }
    DW_LOG_INFO(DWLogCh::DW_TIME,
                "Could not parse date '" + text + "' using RFC 1123 specification");
    if (_parseHttpDate(text, S_RFC850, seconds)) {
        out = seconds;
        return true;
    }
    DW_LOG_INFO(DWLogCh::DW_TIME,
                "Could not parse date '" + text + "' using RFC 850 specification");

    // asctime writes a single-digit day after two spaces ("Sun Nov  6 ..."): make it "06".
    std::string ansi = text;
    std::vector<std::string> pieces;
    DWSplitList(pieces, ansi, " ", true, true);
    // The two spaces leave an empty third piece, so "Sun Nov  6 08:49:37 1994" has six pieces.
    // Text of another shape is tried unchanged.
    if (pieces.size() == 6 && pieces[2].empty() && pieces[3].size() == 1 && pieces[3][0] >= '0' &&
        pieces[3][0] <= '9') {
        ansi = pieces[0] + " " + pieces[1] + " 0" + pieces[3] + " " + pieces[4] + " " + pieces[5];
        DW_LOG_TRACE(DWLogCh::DW_TIME, "Converted HTTP date header from " + text + " to " + ansi +
                                           " in order to check ANSI-C specification due to "
                                           "single-digit day");
    }
    if (_parseHttpDate(ansi, S_ANSI_C, seconds)) {
        out = seconds;
        return true;
    }
    DW_LOG_INFO(DWLogCh::DW_TIME, "Could not parse date '" + text + "' using ANSI-C specification");
    DW_LOG_WARN(DWLogCh::DW_TIME, "Could not parse date '" + text +
                                      "' with an accepted HTTP header date specification");
    return false;
}

// --- high-resolution timer ---

namespace {

bool readMonotonicFrequency(int64_t* value) {
    *value = 1000000000;  // clock_gettime counts nanoseconds
    return true;
}

// Not moved by changes to the system time, which is why refTimeUsec measures elapsed time with it.
bool readMonotonicCounter(int64_t* value) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *value = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}

}  // namespace

DWTime::HiResTimer::HiResTimer()
    : m_readFrequency(readMonotonicFrequency), m_readCounter(readMonotonicCounter) {
    _construct();
}

DWTime::HiResTimer::HiResTimer(CounterReader readFrequency, CounterReader readCounter)
    : m_readFrequency(readFrequency), m_readCounter(readCounter) {
    _construct();
}

DWTime::HiResTimer::~HiResTimer() = default;

void DWTime::HiResTimer::_construct() {
    // No logging here: the instance is built before the logging is.
    int64_t frequency = 0, ticks = 0;
    // A reader that returns true with an unusable value counts as failed too. The zero stored
    // instead is never used as a divisor, because m_failed keeps refTimeUsec away from it.
    const bool frequencyOk = m_readFrequency(&frequency) && frequency >= 1000;
    const bool counterOk = m_readCounter(&ticks) && ticks > 0;
    m_ticksPerSec = frequencyOk ? frequency : 0;
    m_initialTicks = counterOk ? ticks : 0;
    // Taken right after the counter, since the two readings must stand for the same moment:
    // refTimeUsec adds the ticks elapsed since one to the time given by the other.
    m_initialTimeTimeUsec = DWTime::getEpochTimeUsec();
    if (!frequencyOk || !counterOk) _setFailed();
}

bool DWTime::HiResTimer::_getFailed() {
    std::lock_guard<std::mutex> lock(m_failedLock);
    return m_failed;
}

void DWTime::HiResTimer::_setFailed() {
    std::lock_guard<std::mutex> lock(m_failedLock);
    m_failed = true;
}

bool DWTime::HiResTimer::hasFailed() {
    return _getFailed();
}

int64_t DWTime::HiResTimer::refTimeUsec() {
    // After a failure, later calls leave here, so the warning below is not repeated on each of
    // them.
    if (_getFailed()) return DWTime::getEpochTimeUsec();
    int64_t ticks = 0;
    if (m_readCounter(&ticks) && ticks > 0) {
        // Split into whole seconds and the rest so ticks x 1,000,000 never overflows.
        const int64_t elapsed = ticks - m_initialTicks;
        // At 1,000,000,000 ticks a second, 2,500,000,000 ticks are 2 whole seconds and a rest of
        // 500,000,000, adding 2,500,000 us. Multiplying the undivided count would overflow after
        // about two and a half hours.
        const int64_t wholeSeconds = elapsed / m_ticksPerSec;
        const int64_t rest = elapsed % m_ticksPerSec;
        return m_initialTimeTimeUsec + wholeSeconds * 1000000 + rest * 1000000 / m_ticksPerSec;
    }
    _setFailed();
    DW_LOG_WARN(DWLogCh::DW_TIME, "QueryPerformanceCounter failed!");
    return DWTime::getEpochTimeUsec();
}

// Reports what construction could not log itself, so it is meant for a time when logging is up.
void DWTime::HiResTimer::logInfo() {
    const std::string values = "m_initialTimeTimeUsec = " + DWInt64ToString(m_initialTimeTimeUsec) +
                               "; m_initialTicks = " + DWInt64ToString(m_initialTicks) +
                               "; m_ticksPerSec = " + DWInt64ToString(m_ticksPerSec) + ".";
    if (_getFailed()) {
        DW_LOG_WARN(DWLogCh::DW_TIME,
                    "HiResTimer construction failed earlier.  refTimeUsec() will fall back to "
                    "less precise time measurement.");
        DW_LOG_WARN(DWLogCh::DW_TIME, values);
    } else {
        DW_LOG_INFO(DWLogCh::DW_TIME, values);
    }
}

DWTime::HiResTimer& DWTime::hiResTimer() {
    // Built on first use, so static constructors of other units may already use it.
    static HiResTimer timer;
    return timer;
}

namespace {
// ...and at the latest during static initialisation, before main.
DWTime::HiResTimer& s_hiResTimer = DWTime::hiResTimer();
}  // namespace

// --- DWTimer ---

bool DWTimer::isExpired(int64_t nowUsec) const {
    // An interval of 0 means the timer never expires here, whereas getRemainingUsec reports 0 left
    // for it once start is reached.
    if (interval == 0) return false;
    // Compared as a difference: start + interval overflows for the longest intervals.
    return nowUsec - start > interval;
}

bool DWTimer::checkAndRestart(int64_t nowUsec) {
    if (!isExpired(nowUsec)) return false;
    // Restarts from now rather than from start + interval, so a late check delays the following
    // expiries as well.
    start = nowUsec;
    return true;
}

int64_t DWTimer::getRemainingUsec(int64_t nowUsec) const {
    // Reaches 0 exactly when the interval has passed, a microsecond before isExpired turns true:
    // with start 0 and interval 5,000,000, time 5,000,000 has nothing remaining but is not yet
    // expired. A time before start yields more than the interval.
    const int64_t remaining = interval - (nowUsec - start);
    return remaining < 0 ? 0 : remaining;
}
