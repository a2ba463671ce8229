// What proxy detection reads comes from the network's DHCP server, through lease files and
// NetworkManager's answers, and from resolv.conf: no text crashes a reader, a URL taken is a
// bounded printable text (and nothing is written when none is taken), the domains and "wpad."
// names come out clean and once each, and the answers' readers find what the answer holds.
// The first byte picks the reader: dhclient lease, networkd lease, host name and resolv.conf
// (split at the first NUL), or an answer built from the rest.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "DWProxyAutoDetect.h"
#include "DWStrUtils.h"
#include "FuzzInput.h"
#include "FuzzProcess.h"

namespace {

namespace A = DWProxyAutoDetect;
const std::string S_UNTOUCHED = "untouched";

void checkUrl(bool taken, const std::string& url) {
    if (!taken) {
        if (url != S_UNTOUCHED) abort();
        return;
    }
    if (url.empty() || url.size() > A::S_MAX_URL || DWStringHasControlChars(url) ||
        !DWStringIsPrintable(url))
        abort();
}

// A stand-in for the suffix list: single labels, and the second level below "uk".
bool isPublicSuffix(const std::string& d) {
    const size_t dot = d.find('.');
    return dot == std::string::npos ||
           (d.size() > 3 && d.compare(d.size() - 3, 3, ".uk") == 0 && d.find('.') == d.rfind('.'));
}

void checkDomains(const std::string& text) {
    const size_t nul = text.find('\0');
    const std::string host = text.substr(0, nul);
    const std::string resolv = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    const std::vector<std::string> domains = A::hostDomains(host, resolv);
    for (size_t i = 0; i < domains.size(); ++i) {
        const std::string& d = domains[i];
        if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.' ||
            DWStringHasControlChars(d) || DWToLower(d) != d ||
            std::find(domains.begin(), domains.begin() + i, d) != domains.begin() + i)
            abort();
    }
    const std::vector<std::string> names = A::wpadNames(domains, isPublicSuffix);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (n.compare(0, 5, "wpad.") != 0 || isPublicSuffix(n.substr(5)) ||
            std::find(names.begin(), names.begin() + i, n) != names.begin() + i)
            abort();
    }
}

// A started bus on a socket pair: messages can be made and read, none is ever sent.
sd_bus* messageMaker() {
    static sd_bus* bus = [] {
        sd_bus* b = nullptr;
        int fds[2];
        if (sd_bus_new(&b) < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
            abort();
        return b;
    }();
    return bus;
}

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

// Up to most bytes, none of them NUL (sd-bus takes C strings).
std::string takeText(FuzzInput& in, size_t most) {
    const size_t n = in.take<uint8_t>() % (most + 1);
    std::string text;
    for (size_t i = 0; i < n && !in.done(); ++i)
        if (const char c = static_cast<char>(in.take<uint8_t>())) text += c;
    return text;
}

std::string takePath(FuzzInput& in) {
    static const char S_LETTERS[] = "abcXYZ019_";
    std::string path;
    for (size_t parts = in.take<uint8_t>() % 4; parts > 0; --parts) {
        path += '/';
        for (size_t n = 1 + in.take<uint8_t>() % 4; n > 0; --n)
            path += S_LETTERS[in.take<uint8_t>() % (sizeof(S_LETTERS) - 1)];
    }
    return path.empty() ? "/" : path;
}

// An "Options" dictionary of varied entries; the expected reading is that of the first "wpad"
// entry: its text, or nothing when it holds another type. False when sd-bus refused a part.
bool buildOptions(FuzzInput& in, sd_bus_message* m, std::optional<std::string>& expected) {
    bool seen = false;
    expected.reset();
    if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
    for (size_t count = in.take<uint8_t>() % 8; count > 0; --count) {
        const uint8_t how = in.take<uint8_t>();
        const std::string key = (how & 1) ? "wpad" : takeText(in, 8);
        const bool isWpad = key == "wpad";
        std::string text;
        int r = 0;
        switch ((how >> 1) % 5) {
            case 0:
                text = takeText(in, 64);
                r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", text.c_str());
                if (r >= 0 && isWpad && !seen) expected = text;
                break;
            case 1:
                r = sd_bus_message_append(m, "{sv}", key.c_str(), "i", in.take<int32_t>());
                break;
            case 2:
                r = sd_bus_message_append(m, "{sv}", key.c_str(), "as", 2, takeText(in, 8).c_str(),
                                          takeText(in, 8).c_str());
                break;
            case 3:
                r = sd_bus_message_append(m, "{sv}", key.c_str(), "b", in.take<uint8_t>() & 1);
                break;
            case 4:
                text = takeText(in, 16);
                r = sd_bus_message_append(m, "{sv}", key.c_str(), "v", "s", text.c_str());
                break;
        }
        // Text that is not UTF-8 never reaches a reader: sd-bus refuses it on the wire too.
        if (r < 0) return false;
        seen = seen || isWpad;
    }
    return sd_bus_message_close_container(m) >= 0;
}

void checkAnswers(FuzzInput& in) {
    static uint64_t cookie = 0;
    Message message;
    if (sd_bus_message_new_signal(messageMaker(), &message.m, "/fuzz", "fuzz.Answer", "Value") < 0)
        abort();
    const uint8_t kind = in.take<uint8_t>() % 3;
    std::optional<std::string> expected;
    std::vector<std::string> paths;
    if (kind == 0) {
        if (!buildOptions(in, message.m, expected)) return;
    } else if (kind == 1) {
        paths.push_back(takePath(in));
        if (sd_bus_message_append(message.m, "o", paths[0].c_str()) < 0) abort();
    } else {
        if (sd_bus_message_open_container(message.m, 'a', "o") < 0) abort();
        for (size_t n = in.take<uint8_t>() % 5; n > 0; --n) {
            paths.push_back(takePath(in));
            if (sd_bus_message_append(message.m, "o", paths.back().c_str()) < 0) abort();
        }
        if (sd_bus_message_close_container(message.m) < 0) abort();
    }
    if (sd_bus_message_seal(message.m, ++cookie, 0) < 0) abort();
    std::string read = S_UNTOUCHED;
    if (kind == 0) {
        const bool found = A::wpadFromOptions(message.m, read);
        if (found != expected.has_value() || (found && read != *expected)) abort();
    } else if (kind == 1) {
        const bool found = A::pathFromAnswer(message.m, read);
        if (found != (paths[0] != "/") || (found && read != paths[0])) abort();
    } else if (A::pathsFromAnswer(message.m) != paths) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzLogEverything();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string url = S_UNTOUCHED;
    switch (data[0] % 4) {
        case 0:
            checkUrl(A::urlFromDhclientLease(text, url), url);
            break;
        case 1:
            checkUrl(A::urlFromNetworkdLease(text, url), url);
            break;
        case 2:
            checkDomains(text);
            break;
        case 3: {
            FuzzInput in{data + 1, size - 1};
            checkAnswers(in);
            break;
        }
    }
    return 0;
}
