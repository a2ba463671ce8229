// skyloom_pac: evaluates one proxy auto-configuration script for one URL, apart from the agent.
// The script is downloaded code: it runs here, in a small JavaScript interpreter that offers only
// the usual PAC helpers (no files, no network but name look-ups), under the resource limits and
// the deadline the agent sets for this process.
//
//   skyloom_pac URL HOST < script
//
// Standard output, one record a line, control bytes escaped:
//   ALERT text        for each alert() of the script
//   RESULT text       what FindProxyForURL returned (exit code 0)
//   ERROR text        why there is no result (exit code 1)
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <duktape.h>

namespace {

// The agent refuses larger scripts; this only keeps a stray input from growing the buffer.
const size_t S_MAX_SCRIPT = 2 * 1024 * 1024;

// Keeps each record on one line: a newline becomes a backslash, "x" and "0a", so an alert text
// cannot start a RESULT line of its own. A backslash is doubled, which lets the reader tell an
// escape from the same characters written by the script. Bytes from 0x80 up pass unchanged, so
// UTF-8 text survives.
std::string escaped(const char* text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative, pass for control bytes below
        // 0x20 and index hex out of its range.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // The high half of the byte comes first: 0x1b gives "1" and then "b".
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Flushes every record at once, because fail leaves through _exit, which does not write out stdio
// buffers. Alerts thus also reach the agent when the process is stopped later on.
void record(const char* kind, const char* text, size_t length) {
    const std::string line = std::string(kind) + " " + escaped(text, length) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// Ends the process from any depth, also from inside a call made by the interpreter, without
// unwinding or running exit handlers. Callers rely on it not returning and have no error path of
// their own. The text must end with a null byte.
[[noreturn]] void fail(const char* text) {
    record("ERROR", text, strlen(text));
    _exit(1);
}

// Duktape calls this for errors raised outside a protected call, and a fatal handler must not
// return; fail sees to that. The message may be null.
void fatalHandler(void*, const char* message) {
    fail(message ? message : "fatal error");
}

// dnsResolve(host): the first IPv4 address of the name as a dotted text, or null.
duk_ret_t dnsResolve(duk_context* ctx) {
    // Turns an argument of whatever type into a string without throwing. The text belongs to the
    // value on the interpreter's stack and stays valid while that value is there.
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. The socket type
    // keeps the system from listing each address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        // A failed look-up is a normal answer, not an error: isResolvable and isInNet in the
        // library test for null. Returning 1 tells Duktape that the value on top is the result.
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = "";
    // The address is written into the local buffer before the list that holds it is freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof(text));
    freeaddrinfo(found);
    duk_push_string(ctx, text);
    return 1;
}

// myIpAddress(): the first IPv4 address of an interface that is up and not a loopback, else the
// loopback address. Sends nothing.
duk_ret_t myIpAddress(duk_context* ctx) {
    // This value stands when the interfaces cannot be listed or none of them qualifies.
    std::string address = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come before
            // the family is read.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                      sizeof(text));
            address = text;
            // The first match in the system's order wins; leaving by break still reaches the
            // release of the list.
            break;
        }
        freeifaddrs(list);
    }
    duk_push_string(ctx, address.c_str());
    return 1;
}

// Writes the record while the script is still running, so alerts come out in order and ahead of
// the RESULT or ERROR line. The length goes along because a JavaScript string may contain null
// characters. Returning 0 gives the script undefined.
duk_ret_t alert(duk_context* ctx) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    record("ALERT", text, length);
    return 0;
}

// The rest of the usual helpers, over the three above.
const char* const S_LIBRARY = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length &&
        host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host === hostdom ||
        (host.indexOf('.') < 0 && hostdom.substring(0, host.length + 1) === host + '.');
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function convert_addr(ip) {
    var p = String(ip).split('.');
    if (p.length !== 4) return NaN;
    var v = 0;
    for (var i = 0; i < 4; i++) {
        if (!/^\d{1,3}$/.test(p[i]) || +p[i] > 255) return NaN;
        v = v * 256 + (+p[i]);
    }
    return v;
}
function isInNet(host, pattern, mask) {
    var ip = /^\d+\.\d+\.\d+\.\d+$/.test(String(host)) ? String(host) : dnsResolve(host);
    if (ip === null) return false;
    var a = convert_addr(ip), p = convert_addr(pattern), m = convert_addr(mask);
    if (isNaN(a) || isNaN(p) || isNaN(m)) return false;
    return ((a & m) >>> 0) === ((p & m) >>> 0);
}
function shExpMatch(str, shexp) {
    var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
        .replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + re + '$').test(String(str));
}
function __pacArgs(args) {
    var list = Array.prototype.slice.call(args), gmt = false;
    if (list.length && String(list[list.length - 1]).toUpperCase() === 'GMT') {
        list.pop(); gmt = true;
    }
    return { list: list, now: new Date(), gmt: gmt };
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                   'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __pacInRange(value, start, end) {
    return start <= end ? (value >= start && value <= end) : (value >= start || value <= end);
}
function weekdayRange() {
    var a = __pacArgs(arguments);
    var today = a.gmt ? a.now.getUTCDay() : a.now.getDay();
    var first = __pacDays.indexOf(String(a.list[0]).toUpperCase());
    if (first < 0) return false;
    if (a.list.length < 2) return today === first;
    var last = __pacDays.indexOf(String(a.list[1]).toUpperCase());
    if (last < 0) return false;
    return __pacInRange(today, first, last);
}
// Each argument is a day (1-31), a month name or a year (four digits); the first half of the
// arguments is the start, the second the end, compared as year, month, day.
function dateRange() {
    var a = __pacArgs(arguments), n = a.list.length;
    if (n < 1 || n > 6 || (n > 1 && n % 2)) return false;
    var d = a.now;
    var now = { day: a.gmt ? d.getUTCDate() : d.getDate(),
                month: a.gmt ? d.getUTCMonth() : d.getMonth(),
                year: a.gmt ? d.getUTCFullYear() : d.getFullYear() };
    function field(x) {
        var m = __pacMonths.indexOf(String(x).toUpperCase());
        if (m >= 0) return { kind: 'month', value: m };
        var v = parseInt(x, 10);
        if (isNaN(v)) return null;
        return v > 31 ? { kind: 'year', value: v } : { kind: 'day', value: v };
    }
    function value(fields, date) {
        var v = 0;
        for (var i = 0; i < fields.length; i++) {
            var k = fields[i].kind;
            v += k === 'year' ? date.year * 10000 : k === 'month' ? date.month * 100 : date.day;
        }
        return v;
    }
    function point(fields) {
        var p = { day: 0, month: 0, year: 0 };
        for (var i = 0; i < fields.length; i++) p[fields[i].kind] = fields[i].value;
        return p;
    }
    var fields = [];
    for (var i = 0; i < n; i++) {
        var f = field(a.list[i]);
        if (!f) return false;
        fields.push(f);
    }
    if (n === 1) return fields[0].value === now[fields[0].kind];
    var half = n / 2, start = fields.slice(0, half), end = fields.slice(half);
    for (var j = 0; j < half; j++) if (start[j].kind !== end[j].kind) return false;
    var s = value(start, point(start)), e = value(end, point(end)), v = value(start, now);
    var hasYear = false;
    for (var k = 0; k < half; k++) if (start[k].kind === 'year') hasYear = true;
    return hasYear ? (v >= s && v <= e) : __pacInRange(v, s, e);
}
// timeRange(h), (h1, h2), (h1, m1, h2, m2), (h1, m1, s1, h2, m2, s2): the end hour or minute
// is not included, the end second is.
function timeRange() {
    var a = __pacArgs(arguments), n = a.list.length, d = a.now, x = [];
    for (var i = 0; i < n; i++) { x.push(parseInt(a.list[i], 10)); if (isNaN(x[i])) return false; }
    var h = a.gmt ? d.getUTCHours() : d.getHours(), m = a.gmt ? d.getUTCMinutes() : d.getMinutes();
    var s = a.gmt ? d.getUTCSeconds() : d.getSeconds(), now = h * 3600 + m * 60 + s;
    var start, end;
    if (n === 1) return h === x[0];
    if (n === 2) { start = x[0] * 3600; end = x[1] * 3600 - 1; }
    else if (n === 4) { start = x[0] * 3600 + x[1] * 60; end = x[2] * 3600 + x[3] * 60 - 1; }
    else if (n === 6) { start = x[0] * 3600 + x[1] * 60 + x[2]; end = x[3] * 3600 + x[4] * 60 + x[5]; }
    else return false;
    if (end < 0) end += 86400;
    return __pacInRange(now, start, end);
}
)JS";

// Reads standard input up to its end, so the writer must close its side before evaluation can
// begin. An empty input is no error here; it compiles as an empty script and ends later with "no
// FindProxyForURL function".
std::string readAll() {
    std::string script;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof(buffer));
        if (n < 0) fail("cannot read the script");
        if (n == 0) break;
        script.append(buffer, static_cast<size_t>(n));
        // Checked after each block, so the text never exceeds the limit by more than one buffer:
        // at most 2097152 + 65536 = 2162688 bytes. A script of exactly 2097152 bytes is still
        // accepted.
        if (script.size() > S_MAX_SCRIPT) fail("script too large");
    }
    return script;
}

// The error text of the value on top, popped.
[[noreturn]] void failWithTop(duk_context* ctx, const char* what) {
    const std::string text = std::string(what) + ": " + duk_safe_to_string(ctx, -1);
    fail(text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are handed to the script as they are; HOST is not derived from URL or
    // compared with it.
    if (argc != 3) fail("usage: skyloom_pac URL HOST < script");
    // The script comes first: the agent sets the limits before it writes a byte.
    const std::string script = readAll();
    // The null arguments select Duktape's default memory functions. The handler covers the steps
    // below that run outside a protected call, such as pushing a string when memory runs out.
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
    if (!ctx) fail("cannot create the interpreter");
    // The third field fixes how many arguments the function sees: Duktape fills missing ones with
    // undefined and drops extra ones. Index 0 therefore exists even for a bare alert(), which
    // records "undefined".
    const struct {
        const char* name;
        duk_c_function function;
        duk_idx_t arguments;
    } natives[] = {
        {"dnsResolve", dnsResolve, 1}, {"myIpAddress", myIpAddress, 0}, {"alert", alert, 1}};
    for (const auto& native : natives) {
        duk_push_c_function(ctx, native.function, native.arguments);
        duk_put_global_string(ctx, native.name);
    }
    // Loaded before the script, so the helpers exist when its top-level code runs. They are
    // ordinary globals, and a script that defines a function of the same name replaces the helper.
    if (duk_peval_string(ctx, S_LIBRARY) != 0) failWithTop(ctx, "helper library");
    duk_pop(ctx);
    // The compile call takes this file name from the stack and leaves the compiled function, or
    // the error, in its place. Duktape uses the name in its error details.
    duk_push_string(ctx, "proxy.pac");
    if (duk_pcompile_lstring_filename(ctx, 0, script.data(), script.size()) != 0)
        failWithTop(ctx, "syntax error");
    // Running the compiled code defines the script's functions; its top-level statements, alerts
    // included, take effect now, before FindProxyForURL is looked up.
    if (duk_pcall(ctx, 0) != 0) failWithTop(ctx, "script failed");
    duk_pop(ctx);
    // The second test also refuses a global of that name that is not callable, such as a number.
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1))
        fail("no FindProxyForURL function");
    // The arguments must lie above the function in call order, URL and then host. The call
    // consumes all three and leaves one value, the answer or the error.
    duk_push_string(ctx, argv[1]);
    duk_push_string(ctx, argv[2]);
    if (duk_pcall(ctx, 2) != 0) failWithTop(ctx, "FindProxyForURL failed");
    // The answer is not converted, so a function that ends without a return gives an error instead
    // of the result "undefined". An empty string passes and is recorded as a RESULT with no text.
    if (!duk_is_string(ctx, -1)) fail("FindProxyForURL returned no string");
    duk_size_t length = 0;
    const char* answer = duk_get_lstring(ctx, -1, &length);
    // The answer points into the interpreter's memory, so it is written before the heap is
    // destroyed.
    record("RESULT", answer, length);
    duk_destroy_heap(ctx);
    return 0;
}
