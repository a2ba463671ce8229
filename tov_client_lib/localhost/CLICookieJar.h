// The agent's cookie store for origin requests. This build keeps no cookies: every lookup
// answers "" and every cookie handed to it is dropped with a log line.
#pragma once

#include <string>
#include <vector>

class CLICookieJar {
public:
    virtual ~CLICookieJar();
    // The "Cookie" value for the URL; "" when none.
    virtual std::string getCookies(const std::string& url);
    // Stores each "Set-Cookie" value of a response for the URL; false when any was rejected.
    virtual bool setCookieHeaders(const std::string& url, const std::vector<std::string>& values);
    // Stores the cookies of one Set-Cookie text for the URL's host; false when rejected.
    virtual bool setCookies(const std::string& url, const std::string& cookieText);
};
