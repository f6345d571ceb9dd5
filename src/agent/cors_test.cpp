/*
 * Tests the agent's origin guard: `from_request` with the list unset, set and empty;
 * `is_loopback_host` on Host values; and the logged 403 from `Cors::guard`. Each table test runs
 * its cases under SCOPED_TRACE, so a failing case names itself. A request carries only the headers
 * its case lists, so a case without "Host" never reaches the loopback check and only the Origin
 * and Sec-Fetch-Site rules decide it.
 */
#include "agent/cors.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_test_support.hpp"

namespace ostrel::agent {
namespace {

using Headers = std::vector<http::Field>;

// The path plays no part in the decision; only the headers and the list do.
bool admitted(const Headers& headers, const std::optional<std::vector<std::string>>& allowed) {
    const http::Request request{"GET", "/open-url?path=x", headers};
    return Cors::from_request(request, allowed).ok();
}

// With the list unset, `from_request` never calls `refusal`, so a foreign Origin or a cross-site
// fetch passes like a bare request.
TEST(CorsGuard, WithoutAllowedOriginsEveryRequestIsAdmitted) {
    for (const Headers& headers : {Headers{}, Headers{{"Origin", "https://evil.example"}},
                                   Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
        EXPECT_TRUE(admitted(headers, std::nullopt));
    }
    // An unset list gives an empty Guard, which tests false.
    EXPECT_FALSE(Cors::guard(std::nullopt)) << "no guard runs at all";
}

TEST(CorsGuard, WithAllowedOriginsOnlyListedPagesAndNonBrowsersAct) {
    const std::vector<std::string> allowed = {"https://app.example", "http://localhost:8000"};
    struct Case {
        const char* what;
        Headers headers;
        bool admitted;
    };
    // Origin values are compared as exact strings with the list entries, so another case, another
    // port, "null" and "" all miss, while the header name is matched ignoring ASCII case. Any
    // Origin decides, even beside a cross-site Sec-Fetch-Site. Sec-Fetch-Site values are also
    // compared exactly, so "CROSS-SITE" and "" count as other sites, and one such value among
    // several refuses.
    const Case cases[] = {
        {"no header: curl, a native program", {}, true},
        {"listed origin", {{"Origin", "https://app.example"}}, true},
        {"listed origin, name in another case", {{"origin", "http://localhost:8000"}}, true},
        {"listed origin wins over a cross-site fetch",
         {{"Origin", "https://app.example"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"another origin", {{"Origin", "https://evil.example"}}, false},
        {"another port", {{"Origin", "http://localhost:8001"}}, false},
        {"another case than browsers send", {{"Origin", "https://App.example"}}, false},
        {"a sandboxed page or a file", {{"Origin", "null"}}, false},
        {"empty origin", {{"Origin", ""}}, false},
        {"one of two origins not listed",
         {{"Origin", "https://app.example"}, {"Origin", "https://evil.example"}},
         false},
        {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
        {"same origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
        {"an image or a link of another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"another site on the same host", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"an unknown value", {{"Sec-Fetch-Site", "CROSS-SITE"}}, false},
        {"empty value", {{"Sec-Fetch-Site", ""}}, false},
        {"one of two values cross-site",
         {{"Sec-Fetch-Site", "none"}, {"sec-fetch-site", "cross-site"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.admitted, admitted(c.headers, allowed));
    }
    // An empty list lets no page act, and the user's own programs still do.
    EXPECT_FALSE(admitted({{"Origin", "https://app.example"}}, std::vector<std::string>{}));
    // With an empty list every Origin misses, yet a request with neither header reaches no
    // refusing branch.
    EXPECT_TRUE(admitted({}, std::vector<std::string>{}));
}

// Accepted are "localhost" in any case, "[::1]", and "127.a.b.c" with four decimal parts of at
// most three digits and at most 255, each optionally followed by a colon and only digits.
TEST(CorsGuard, LoopbackHostNames) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:42950", true},
        {"localhost", true},
        {"LocalHost:42950", true},
        {"localhost:", true},
        {"[::1]", true},
        {"[::1]:42950", true},
        {"127.1.2.3:80", true},
        {"127.255.255.255", true},
        // Names and addresses that a page of another site can be reached under.
        {"rebind.evil.example:42950", false},
        {"localhost.evil.example", false},
        {"evil-localhost", false},
        {"localhost.", false},
        {"0.0.0.0:42950", false},
        {"0.0.0.0", false},
        {"[::]:42950", false},
        {"[::ffff:127.0.0.1]", false},
        {"192.168.1.2", false},
        {"127.0.0", false},
        {"127.0.0.1.2", false},
        {"127.0.0.256", false},
        {"127.0.0.1000", false},
        {"127.0.0.", false},
        {"127.0.0.1x", false},
        {"128.0.0.1", false},
        {"127.0.0.1:42950:1", false},
        {"127.0.0.1:x", false},
        {"[::1]x", false},
        {"[::1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.loopback, is_loopback_host(c.host));
    }
}

// The Host check runs before the Origin scan, so a listed Origin does not rescue a foreign Host; a
// request without Host skips the check.
TEST(CorsGuard, WithAllowedOriginsARequestUnderAnotherHostNameActsOnNothing) {
    const std::vector<std::string> allowed = {"https://app.example"};
    struct Case {
        const char* what;
        Headers headers;
        bool admitted;
    };
    const Case cases[] = {
        {"a same-origin fetch of a rebound page",
         {{"Host", "rebind.evil.example:42950"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
        {"an image to 0.0.0.0 (no Sec-Fetch-Site there)", {{"Host", "0.0.0.0:42950"}}, false},
        {"a listed origin does not carry another host name",
         {{"Host", "rebind.evil.example"}, {"Origin", "https://app.example"}},
         false},
        {"curl at the address", {{"Host", "127.0.0.1:42950"}}, true},
        {"a listed page through localhost",
         {{"host", "localhost:42950"}, {"Origin", "https://app.example"}},
         true},
        {"an HTTP/1.0 program without Host", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is also checked with the list unset, where `from_request` runs no check at
        // all.
        EXPECT_EQ(c.admitted, admitted(c.headers, allowed));
        // Without the list every name is served, as before.
        EXPECT_TRUE(admitted(c.headers, std::nullopt));
    }
}

// The rebound request carries no Origin, so only its Host refuses it. The admitted request logs
// nothing, giving two records in all, well under the limit of ten. The record shows the path
// without its query, and the Origin's newline is escaped to a backslash and "n", so a header
// cannot start a second log line.
TEST(CorsGuard, RefusalIs403WithARecordNamingThePathAndTheOrigin) {
    auto& logger = test_support::RecordingLogger::install();
    const http::Guard guard = Cors::guard(std::vector<std::string>{"https://app.example"});
    ASSERT_TRUE(guard);
    const Headers foreign = {{"Origin", "https://evil.example\n[forged]"}};
    EXPECT_EQ(std::optional<unsigned>(403), guard({"GET", "/shutdown?now", foreign}));
    const Headers listed = {{"Origin", "https://app.example"}};
    EXPECT_EQ(std::nullopt, guard({"GET", "/shutdown", listed}));
    const Headers rebound = {{"Host", "rebind.evil.example:42950"}};
    EXPECT_EQ(std::optional<unsigned>(403), guard({"GET", "/open-url?path=x", rebound}));
    const auto records = logger.messages();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("Refused /shutdown: it comes from a page of https://evil.example\\n[forged], which "
              "allowed_origins does not list",
              records[0]);
    EXPECT_EQ("Refused /open-url: it comes from a page reached as rebind.evil.example:42950, which "
              "is no loopback name",
              records[1]);
}

} // namespace
} // namespace ostrel::agent
