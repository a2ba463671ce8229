/*
 * Decides whether a name is a public suffix by looking it up in three hash sets: plain rules,
 * wildcards and exceptions. The first question loads the sets from the list file and later ones
 * reuse them; setListPath drops them, so the next question loads again. One mutex covers path,
 * list and lookup, so a load holds up other callers until it ends.
 */
#include "DWPublicSuffix.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "DWLog.h"
#include "DWStrUtils.h"

namespace {
const char* const S_SYSTEM_LIST = "/usr/share/publicsuffix/public_suffix_list.dat";

const char* const S_BUILT_IN[] = {
    "com",    "net",    "org",    "edu",    "gov",    "info",   "biz",    "io",    "uk",
    "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "ltd.uk", "de",     "fr",    "jp",
    "co.jp",  "ne.jp",  "or.jp",  "au",     "com.au", "net.au", "org.au", "br",    "com.br",
    "cn",     "com.cn", "in",     "co.in",  "nz",     "co.nz",  "za",     "co.za", "ru",
    "it",     "nl",     "es",     "eu",     "us",     "ca",     "kr",     "co.kr", "tw",
    "com.tw", "mx",     "com.mx", "ar",     "com.ar", "tr",     "com.tr"};

struct SuffixList {
    std::unordered_set<std::string> rules;       // "co.uk"
    std::unordered_set<std::string> wildcards;   // "ck" for "*.ck"
    std::unordered_set<std::string> exceptions;  // "www.ck" for "!www.ck"
};

std::mutex& _lock() {
    static std::mutex lock;
    return lock;
}
std::string& _path() {
    static std::string path = S_SYSTEM_LIST;
    return path;
}
std::unique_ptr<SuffixList>& _list() {
    static std::unique_ptr<SuffixList> list;
    return list;
}

std::unique_ptr<SuffixList> _load(const std::string& path) {
    auto list = std::make_unique<SuffixList>();
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        DWTrim(line);
        if (line.empty() || DWStartsWith(line, "//")) continue;
        // The rule is the text before the first space or tab; the trimmed line is not empty here,
        // so neither is the rule.
        line = line.substr(0, line.find_first_of(" \t"));
        DWToLowerInPlace(line);
        if (DWStartsWith(line, "!"))
            list->exceptions.insert(line.substr(1));
        else if (DWStartsWith(line, "*."))
            list->wildcards.insert(line.substr(2));
        else
            list->rules.insert(line);
    }
    // Plain rules alone decide: a file that could not be opened leaves none, and the built-in
    // suffixes then join whatever wildcards and exceptions were read.
    if (list->rules.empty()) {
        DW_LOG_WARN(DWLogCh::DW,
                    "Could not read the public suffix list '" + path + "', using a built-in one");
        for (const char* suffix : S_BUILT_IN) list->rules.insert(suffix);
    }
    return list;
}
}  // namespace

void DWPublicSuffix::setListPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(_lock());
    _path() = path.empty() ? S_SYSTEM_LIST : path;
    _list().reset();
}

bool DWPublicSuffix::isPublicSuffix(const std::string& domain) {
    std::lock_guard<std::mutex> guard(_lock());
    if (!_list()) _list() = _load(_path());
    const SuffixList& list = *_list();
    if (list.exceptions.count(domain)) return false;
    if (list.rules.count(domain)) return true;
    const size_t dot = domain.find('.');
    return dot != std::string::npos && list.wildcards.count(domain.substr(dot + 1)) != 0;
}
