/*
 * Looks for the URL of a proxy configuration script, first in what DHCP delivered and then in DNS.
 * detect tries the sources in order and stops at the first that yields a URL: NetworkManager over
 * the system bus, dhclient lease files, systemd-networkd lease files, then wpad host names built
 * from the machine's own domains. The parsers take text or a bus message as an argument and open
 * no file or connection themselves. Text from DHCP passes through acceptUrl before it becomes the
 * URL; a DNS result is only a name that resolved, and nothing is downloaded.
 */
#include "DWProxyAutoDetect.h"

#include <netdb.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DWLog.h"
#include "DWPublicSuffix.h"
#include "DWStrUtils.h"

#define CH DWLogCh::DW_NET

namespace {

const char* const S_NETWORK_MANAGER = "org.freedesktop.NetworkManager";
const char* const S_RESOLV_CONF = "/etc/resolv.conf";
const char* const S_DHCLIENT_FOLDERS[] = {"/var/lib/dhcp", "/var/lib/dhclient"};
const char* const S_NETWORKD_FOLDER = "/run/systemd/netif/leases";
// What dhclient.conf files call option 252 (dhclient writes its own name for an option it
// was told of, and "unknown-252" for one it was not).
const char* const S_DHCLIENT_NAMES[] = {"wpad", "wpad-url", "proxy-auto-config",
                                        "auto-proxy-config", "unknown-252"};
const uint64_t S_BUS_TIMEOUT_USEC = 5000000;
const size_t S_MAX_FILE = 1 << 20;

// A file that cannot be opened reads as empty text, in which the parsers find no URL. One longer
// than S_MAX_FILE (1 << 20 = 1048576 bytes) is cut there.
std::string readBounded(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(S_MAX_FILE, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return text;
}

// A DHCP servers' text may end in a zero byte; anything else outside printable ASCII, or a text
// too long, is refused.
bool acceptUrl(std::string text, std::string& url, const std::string& where) {
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return false;
    if (text.size() > DWProxyAutoDetect::S_MAX_URL || DWStringHasControlChars(text) ||
        !DWStringIsPrintable(text)) {
        DW_LOG_WARN(CH, "Ignoring the proxy configuration URL of " + where +
                            ": not a printable text of at most 2047 bytes");
        return false;
    }
    url = text;
    return true;
}

// "68:74:74:70" into its bytes; false for anything else.
bool colonHex(const std::string& text, std::string& out) {
    out.clear();
    std::vector<std::string> parts;
    DWSplitList(parts, text, ":", true, false);
    for (const std::string& p : parts) {
        if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), ::isxdigit)) return false;
        // Two digits make a byte as 16 * first + second, so "68" is 6 * 16 + 8 = 104, the letter
        // h; a lone digit is the value itself.
        out += static_cast<char>(DWHexDigitValue(p[0]) * (p.size() == 2 ? 16 : 1) +
                                 (p.size() == 2 ? DWHexDigitValue(p[1]) : 0));
    }
    return !out.empty();
}

// A dhclient quoted string: \" \\ and \ooo escapes.
bool quoted(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    // Stops before the closing quote. Empty quotes give true with no bytes, and it is acceptUrl
    // that then refuses the value.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 2 < text.size()) {
            const char next = text[i + 1];
            const auto octal = [&](size_t at) { return text[at] >= '0' && text[at] <= '7'; };
            // All three digits must lie before the closing quote. For \072 the value is 0 * 64 + 7
            // * 8 + 2 = 58, a colon; the step of 3 plus the loop's own moves past all four
            // characters.
            if (i + 4 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                c = static_cast<char>(((next - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0'));
                i += 3;
            } else {
                c = next;
                ++i;
            }
        }
        out += c;
    }
    return true;
}

std::vector<std::string> leaseFiles(const std::string& folder, bool dhclient) {
    // Time comes first in the pair because the sort compares whole pairs, leaving the path to
    // decide between equal times. A folder that cannot be opened gives an empty list, not an
    // exception.
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (dhclient && !DWEndsWith(name, ".lease") && !DWEndsWith(name, ".leases")) continue;
        if (!it->is_regular_file(error)) continue;
        files.emplace_back(it->last_write_time(error), it->path().string());
    }
    // The newest lease first.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.second);
    return out;
}

// Closes the connection on every way out of a function; the sd-bus call accepts the null left when
// opening failed.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Holds the answer and error of one call and frees both. Strings read from a message point into
// it, so they have to be copied before the Reply goes out of scope.
struct Reply {
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(m);
        sd_bus_error_free(&error);
    }
};

bool objectProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                    std::string& out) {
    Reply r;
    return sd_bus_get_property(bus, S_NETWORK_MANAGER, path, interface, name, &r.error, &r.m,
                               "o") >= 0 &&
           DWProxyAutoDetect::pathFromAnswer(r.m, out);
}

// The "wpad" entry of a DHCP4Config's options.
bool wpadOption(sd_bus* bus, const std::string& config, std::string& out) {
    Reply r;
    return sd_bus_get_property(bus, S_NETWORK_MANAGER, config.c_str(),
                               "org.freedesktop.NetworkManager.DHCP4Config", "Options", &r.error,
                               &r.m, "a{sv}") >= 0 &&
           DWProxyAutoDetect::wpadFromOptions(r.m, out);
}

// Asks only whether the name has an IPv4 address; the list is freed unread. A temporary resolver
// failure counts as no, just like a name that does not exist.
bool resolves(const std::string& name) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The trailing dot keeps the resolver from trying the name below each search domain too.
    const int status = getaddrinfo((name + ".").c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    return status == 0;
}

}  // namespace

bool DWProxyAutoDetect::urlFromDhclientLease(const std::string& text, std::string& url) {
    // dhclient appends leases to its file, so the last block is the latest.
    const size_t last = text.rfind("lease {");
    if (last == std::string::npos) return false;
    // Without a closing brace find gives npos, and the count is then so large that substr takes
    // the rest of the text: an unfinished last block is still read.
    std::istringstream in(text.substr(last, text.find('}', last) - last));
    for (std::string line; std::getline(in, line);) {
        DWTrim(line);
        if (!DWStartsWith(line, "option ") || line.back() != ';') continue;
        line.pop_back();
        const size_t nameEnd = line.find(' ', 7);
        if (nameEnd == std::string::npos) continue;
        const std::string name = line.substr(7, nameEnd - 7);
        if (std::find(std::begin(S_DHCLIENT_NAMES), std::end(S_DHCLIENT_NAMES), name) ==
            std::end(S_DHCLIENT_NAMES))
            continue;
        std::string value = line.substr(nameEnd + 1), bytes;
        DWTrim(value);
        // A value in neither form lets the search go on to the next line, but one that decodes
        // settles the result, even if acceptUrl refuses it.
        if (quoted(value, bytes) || colonHex(value, bytes))
            return acceptUrl(bytes, url, "a dhclient lease");
    }
    return false;
}

bool DWProxyAutoDetect::urlFromNetworkdLease(const std::string& text, std::string& url) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!DWStartsWith(line, "OPTION_252=")) continue;
        std::string hex = line.substr(11);
        DWTrim(hex);
        // Two digits make one byte, so an odd count is malformed. The first OPTION_252 line
        // decides; later ones are not read.
        if (hex.empty() || hex.size() % 2 || !std::all_of(hex.begin(), hex.end(), ::isxdigit))
            return false;
        std::string bytes(hex.size() / 2, '\0');
        DWHexToBytes(hex, &bytes[0], bytes.size());
        return acceptUrl(bytes, url, "a systemd-networkd lease");
    }
    return false;
}

bool DWProxyAutoDetect::pathFromAnswer(sd_bus_message* answer, std::string& path) {
    const char* value = nullptr;
    if (sd_bus_message_read_basic(answer, 'o', &value) <= 0 || !value) return false;
    path = value;
    // NetworkManager answers "/" where there is no object, such as a connection without a DHCP
    // configuration, so that counts as no path.
    return path != "/";
}

std::vector<std::string> DWProxyAutoDetect::pathsFromAnswer(sd_bus_message* answer) {
    std::vector<std::string> paths;
    if (sd_bus_message_enter_container(answer, 'a', "o") <= 0) return paths;
    const char* path = nullptr;
    while (sd_bus_message_read_basic(answer, 'o', &path) > 0 && path) paths.push_back(path);
    return paths;
}

bool DWProxyAutoDetect::wpadFromOptions(sd_bus_message* answer, std::string& value) {
    if (sd_bus_message_enter_container(answer, 'a', "{sv}") <= 0) return false;
    // sd-bus reads in sequence, so an entry with another key must have its variant skipped and its
    // container left before the next can be entered. A wpad value that is not a string ends the
    // search with false.
    while (sd_bus_message_enter_container(answer, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(answer, 's', &key) <= 0) return false;
        if (key && std::string(key) == "wpad") {
            const char* text = nullptr;
            if (sd_bus_message_enter_container(answer, 'v', "s") <= 0 ||
                sd_bus_message_read_basic(answer, 's', &text) <= 0 || !text)
                return false;
            value = text;
            return true;
        }
        if (sd_bus_message_skip(answer, "v") < 0 || sd_bus_message_exit_container(answer) < 0)
            return false;
    }
    return false;
}

bool DWProxyAutoDetect::urlFromNetworkManager(std::string& url) {
    Bus b;
    if (sd_bus_open_system(&b.bus) < 0) return false;
    sd_bus_set_method_call_timeout(b.bus, S_BUS_TIMEOUT_USEC);
    {
        // Asked first, so that the question does not start NetworkManager by activation.
        Reply r;
        // sd-bus stores a boolean through an int pointer, so a bool here would be overrun.
        int owned = 0;
        if (sd_bus_call_method(b.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &r.error, &r.m, "s",
                               S_NETWORK_MANAGER) < 0 ||
            sd_bus_message_read_basic(r.m, 'b', &owned) <= 0 || !owned)
            return false;
    }
    // The primary connection goes first so that its option wins when several connections carry
    // one; the second list leaves it out to avoid asking twice.
    std::vector<std::string> active;
    std::string primary;
    if (objectProperty(b.bus, "/org/freedesktop/NetworkManager", S_NETWORK_MANAGER,
                       "PrimaryConnection", primary))
        active.push_back(primary);
    {
        Reply r;
        if (sd_bus_get_property(b.bus, S_NETWORK_MANAGER, "/org/freedesktop/NetworkManager",
                                S_NETWORK_MANAGER, "ActiveConnections", &r.error, &r.m, "ao") >= 0)
            for (const std::string& path : DWProxyAutoDetect::pathsFromAnswer(r.m))
                if (path != primary) active.push_back(path);
    }
    // A connection with no DHCP configuration, no wpad entry or a refused URL is passed over and
    // the next is tried.
    for (const std::string& connection : active) {
        std::string config, value;
        if (objectProperty(b.bus, connection.c_str(),
                           "org.freedesktop.NetworkManager.Connection.Active", "Dhcp4Config",
                           config) &&
            wpadOption(b.bus, config, value) && acceptUrl(value, url, "NetworkManager"))
            return true;
    }
    return false;
}

// Folder order outranks age: a URL from an old lease in the first folder wins over a newer lease
// in the second. Within a folder, an older file is read only when the newer ones gave no URL.
bool DWProxyAutoDetect::urlFromLeaseFolders(const std::vector<std::string>& dhclientFolders,
                                            const std::string& networkdFolder, std::string& url) {
    for (const std::string& folder : dhclientFolders)
        for (const std::string& file : leaseFiles(folder, true))
            if (urlFromDhclientLease(readBounded(file), url)) return true;
    for (const std::string& file : leaseFiles(networkdFolder, false))
        if (urlFromNetworkdLease(readBounded(file), url)) return true;
    return false;
}

// For host "pc.lab.example.com" and a line "search Example.com. lab.example.com" the result is
// "lab.example.com", "example.com": the host's own domain leads, case and outer dots are evened
// out, and the repeat is dropped.
std::vector<std::string> DWProxyAutoDetect::hostDomains(const std::string& hostName,
                                                        const std::string& resolvConf) {
    std::vector<std::string> domains;
    const auto add = [&](std::string d) {
        DWToLowerInPlace(d);
        while (!d.empty() && d.back() == '.') d.pop_back();
        while (!d.empty() && d.front() == '.') d.erase(0, 1);
        if (d.empty() || d.size() > 253 || DWStringHasControlChars(d)) return;
        if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
    };
    const size_t dot = hostName.find('.');
    if (dot != std::string::npos) add(hostName.substr(dot + 1));
    std::istringstream in(resolvConf);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword != "domain" && keyword != "search") continue;
        for (std::string d; words >> d;) add(d);
    }
    return domains;
}

std::vector<std::string> DWProxyAutoDetect::wpadNames(
    const std::vector<std::string>& domains,
    const std::function<bool(const std::string&)>& isPublicSuffix) {
    std::vector<std::string> names;
    for (std::string d : domains) {
        // A single label counts as a public suffix, as the list's default rule has it.
        while (d.find('.') != std::string::npos && !isPublicSuffix(d)) {
            const std::string name = "wpad." + d;
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            // Drops the leftmost label. With com as a public suffix, "lab.example.com" gives
            // wpad.lab.example.com, then wpad.example.com, and stops at "com", so no name directly
            // under a public suffix is looked up.
            d.erase(0, d.find('.') + 1);
        }
    }
    return names;
}

bool DWProxyAutoDetect::detect(std::string& url, int& error) {
    url.clear();
    error = S_AUTODETECTION_FAILED;
    // A separate string, so that url stays empty until a source has succeeded and is still empty
    // on a false return.
    std::string found;
    std::vector<std::string> folders(std::begin(S_DHCLIENT_FOLDERS), std::end(S_DHCLIENT_FOLDERS));
    if (urlFromNetworkManager(found) || urlFromLeaseFolders(folders, S_NETWORKD_FOLDER, found)) {
        DW_LOG_INFO(CH, "Proxy configuration URL from DHCP: " + found);
        url = found;
        return true;
    }
    char host[HOST_NAME_MAX + 1] = {};
    // The array is zeroed and one byte is held back, so the name is terminated even if it fills
    // the rest. On failure the empty name adds no domain, and only resolv.conf supplies them.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    const std::vector<std::string> names =
        wpadNames(hostDomains(host, readBounded(S_RESOLV_CONF)), &DWPublicSuffix::isPublicSuffix);
    for (const std::string& name : names) {
        // The names run from most to least specific within a domain, so the closest host wins.
        // Each lookup blocks the caller.
        if (!resolves(name)) continue;
        url = "http://" + name + "/wpad.dat";
        DW_LOG_INFO(CH, "Proxy configuration host found in DNS: " + name);
        return true;
    }
    return false;
}
