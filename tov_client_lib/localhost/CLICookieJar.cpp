#include "CLICookieJar.h"

#include "DWHttpRequest.h"
#include "DWLog.h"

CLICookieJar::~CLICookieJar() = default;

std::string CLICookieJar::getCookies(const std::string&) {
    return "";
}

bool CLICookieJar::setCookieHeaders(const std::string& url,
                                    const std::vector<std::string>& values) {
    bool stored = values.empty();
    for (const std::string& value : values) stored = setCookies(url, value) && stored;
    return stored;
}

bool CLICookieJar::setCookies(const std::string& url, const std::string&) {
    DW_LOG_TRACE(DWLogCh::CLI_COOKIE_JAR,
                 "Dropping cookie for " + DWHttpRequest::maskUrlForLog(url) + ": no cookie store");
    return false;
}
