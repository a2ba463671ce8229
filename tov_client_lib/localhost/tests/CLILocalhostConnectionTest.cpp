// The adaptive-streaming tests and the rewrite of their paths into serveFile calls, on a
// connection fed without a socket.
#include "CLILocalhostConnection.h"

#include <gtest/gtest.h>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "TestLog.h"

namespace {

using Connection = CLILocalhostConnection;

// The flag decides whether manifest addresses count: x.f4m matches with it and not without it,
// while segment, fragment and bootstrap addresses match with it off.
TEST(CLILocalhostConnectionTest, AdaptiveStreamingUrls) {
    struct Case {
        const char* url;
        bool manifests;
        bool expected;
    } cases[] = {
        {"/adobe/host/seg/Seg1-Frag12", false, true},
        {"/adobe/host/seg/Seg1-Frag1a", false, false},
        {"/adobe/host/x.f4m", true, true},
        {"/adobe/host/x.f4m", false, false},
        {"/adobe/host/x.bootstrap?a=1", false, true},
        {"/MS/h/x.ism/Manifest", true, true},
        {"/ms/h/v/Fragments(video=0)/x.ism/QualityLevels(100)", false, true},
        {"/ms/h/v/x.ism/QualityLevels(100)", false, false},
        {"/other/Seg1-Frag1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.expected, Connection::isAdaptiveStreamingUrl(c.url, c.manifests));
    }
}

// The whole host must be a loopback name, in any letter case and with an optional port.
TEST(CLILocalhostConnectionTest, OnlyLoopbackHostsAreServed) {
    for (const char* host :
         {"127.0.0.1", "127.0.0.1:9421", "localhost", "LocalHost:9423", "[::1]", "[::1]:9421"})
        EXPECT_TRUE(Connection::isLoopbackHost(host)) << host;
    for (const char* host : {"attacker.example:9421", "127.0.0.1.example", "localhost.example",
                             "[::1]x", "[::2]:9421", "[::1", "", "127.0.0.2", "0.0.0.0:9421"})
        EXPECT_FALSE(Connection::isLoopbackHost(host)) << host;
}

TEST(CLILocalhostConnectionTest, RewriteBuildsTheServeFileCall) {
    CLIConfig config("", false);
    CLIGlobalData globalData(config);
    CLIAPIRequest::Services services;
    services.globalData = &globalData;
    services.configuration = &config;
    // No socket is needed, because feed hands the bytes straight to the parser.
    Connection connection(nullptr, 9421, services);
    connection.feed(
        "GET /ms/media.example/video/Fragments(video=0)/x.ism/QualityLevels(100) HTTP/1.1\r\n\r\n");
    // The blank line ended the head, so the request was parsed and its API call built within feed.
    EXPECT_EQ(Connection::RESPONDING, connection.getState());
    ASSERT_NE(nullptr, connection.getApiRequest());
    const auto& parameters = connection.getParameters();
    // The path became exactly two parameters: the first part, /ms, is dropped, the second becomes
    // the host, and the rest is kept as the path.
    ASSERT_EQ(2u, parameters.size());
    EXPECT_EQ("serveFile", parameters.at("function").front());
    EXPECT_EQ("http://media.example/video/Fragments(video=0)/x.ism/QualityLevels(100)",
              parameters.at("url").front());

    std::string url = "unchanged";
    EXPECT_FALSE(Connection::makeWebProxyUrl("/ms/x.ism/Manifest", {}, url));
    EXPECT_FALSE(Connection::makeWebProxyUrl("/ms/h/x", {}, url));  // a one-letter host
    EXPECT_FALSE(Connection::makeWebProxyUrl("/xx/host/a/b", {}, url));
    // A refused path leaves the output string as it was.
    EXPECT_EQ("unchanged", url);
    EXPECT_TRUE(
        Connection::makeWebProxyUrl("/adobe/host/a/b", {{"z", {"1"}}, {"a", {"2", "3"}}}, url));
    // Parameters follow in key order with the first value of each, so the 3 given for a is
    // dropped.
    EXPECT_EQ("http://host/a/b?a=2&z=1", url);
}

}  // namespace
