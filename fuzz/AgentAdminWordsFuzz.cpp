// The administration console's words come from whoever runs it: any argument vector must read
// without a crash, and what it reads must come from the words given. Only the reading runs;
// every command acts on the machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AdminCommand.h"

namespace {

const size_t S_MAX_WORDS = 8;
const size_t S_MAX_WORD = 512;

bool isUrlCommand(Cli::AdminRequest::Action action) {
    using Action = Cli::AdminRequest::Action;
    return action == Action::Info || action == Action::Download || action == Action::Pause ||
           action == Action::Delete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Words end at a NUL or newline byte; their number and length are bounded.
    std::vector<std::string> words = {"skyloom_agent"};
    std::string word;
    for (size_t i = 0; i < size && words.size() <= S_MAX_WORDS; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else if (word.size() < S_MAX_WORD) {
            word += c;
        }
    }
    if (!word.empty() && words.size() <= S_MAX_WORDS) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int count = static_cast<int>(words.size());

    const Cli::AdminRequest request = Cli::parseAdminWords(count, argv.data());
    using Action = Cli::AdminRequest::Action;
    if ((request.action == Action::Status) != (count < 2)) abort();
    if (count >= 2 && request.name != words[1]) abort();
    if (!isUrlCommand(request.action)) {
        if (!request.url.empty() || request.cid != 0 || request.missingUrl) abort();
    } else if (request.missingUrl != (count < 3)) {
        abort();
    } else if (!request.missingUrl) {
        // The URL is one of the words after the command; a cid only stands before a URL.
        if (request.url != words[2] && (count < 4 || request.url != words[3])) abort();
        // A cid is read from the word before a URL in the fourth place, and only from there.
        const bool urlFourth = count >= 4 && request.url == words[3];
        const int32_t cid =
            urlFourth ? static_cast<int32_t>(strtoll(words[2].c_str(), nullptr, 10)) : 0;
        const bool either = urlFourth && request.url == words[2] && request.cid == 0;
        if (request.cid != cid && !either) abort();
        if (request.action == Action::Download && request.subject != words[2]) abort();
    }
    if (!request.path.empty() && request.action != Action::Download) abort();
    if (request.action == Action::Uninstall && request.hasOption != (count >= 3)) abort();
    return 0;
}
