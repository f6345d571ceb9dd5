#include "agent/cors.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_test_support.hpp"

namespace ostrel::agent {
namespace {

using Headers = std::vector<http::Field>;

bool admitted(const Headers& headers, const std::optional<std::vector<std::string>>& allowed) {
    const http::Request request{"GET", "/open-url?path=x", headers};
    return Cors::from_request(request, allowed).ok();
}

TEST(CorsGuard, WithoutAllowedOriginsEveryRequestIsAdmitted) {
    for (const Headers& headers : {Headers{}, Headers{{"Origin", "https://evil.example"}},
                                   Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
        EXPECT_TRUE(admitted(headers, std::nullopt));
    }
    EXPECT_FALSE(Cors::guard(std::nullopt)) << "no guard runs at all";
}

TEST(CorsGuard, WithAllowedOriginsOnlyListedPagesAndNonBrowsersAct) {
    const std::vector<std::string> allowed = {"https://app.example", "http://localhost:8000"};
    struct Case {
        const char* what;
        Headers headers;
        bool admitted;
    };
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
    EXPECT_TRUE(admitted({}, std::vector<std::string>{}));
}

TEST(CorsGuard, RefusalIs403WithARecordNamingThePathAndTheOrigin) {
    auto& logger = test_support::RecordingLogger::install();
    const http::Guard guard = Cors::guard(std::vector<std::string>{"https://app.example"});
    ASSERT_TRUE(guard);
    const Headers foreign = {{"Origin", "https://evil.example\n[forged]"}};
    EXPECT_EQ(std::optional<unsigned>(403), guard({"GET", "/shutdown?now", foreign}));
    const Headers listed = {{"Origin", "https://app.example"}};
    EXPECT_EQ(std::nullopt, guard({"GET", "/shutdown", listed}));
    const auto records = logger.messages();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("Refused /shutdown: it comes from a page of https://evil.example\\n[forged], which "
              "allowed_origins does not list",
              records[0]);
}

} // namespace
} // namespace ostrel::agent
