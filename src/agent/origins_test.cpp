/*
 * Table-driven tests of origins::serialized. One table pairs accepted inputs with the exact
 * serialisation expected, and the other pairs refused inputs with a fragment of the reason. Each
 * case runs under SCOPED_TRACE of its input, so a failure names the text that broke.
 */
#include "agent/origins.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::agent::origins {
namespace {

TEST(SerializedOrigin, WrittenAsBrowsersSendIt) {
    struct Case {
        std::string text;
        std::string origin;
    };
    // The cases cover case folding and dropping only the scheme's own default port, so 443 over
    // http is kept. They also cover leading zeros in a port, bracketed IPv6 hosts and a scheme
    // other than http.
    const Case cases[] = {
        {"https://app.example", "https://app.example"},
        {"HTTPS://App.Example", "https://app.example"},
        {"https://app.example:443", "https://app.example"},
        {"http://app.example:80", "http://app.example"},
        {"http://app.example:443", "http://app.example:443"},
        {"https://app.example:8443", "https://app.example:8443"},
        {"http://localhost:08000", "http://localhost:8000"},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"http://[::1]:8000", "http://[::1]:8000"},
        {"http://[::1]", "http://[::1]"},
        {"http://[FE80::1]", "http://[fe80::1]"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
        {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto origin = serialized(c.text);
        // ASSERT ends this case before *origin is read from a failed result, and the message shows
        // the refusal.
        ASSERT_TRUE(origin.ok()) << origin.error().text;
        EXPECT_EQ(c.origin, *origin);
    }
}

TEST(SerializedOrigin, RefusesWhatNoBrowserSendsAsAnOrigin) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"null", "names no site"},
        {"", "no \"://\""},
        {"app.example", "no \"://\""},
        {"https:/app.example", "no \"://\""},
        {"://app.example", "not a scheme"},
        {"1http://app.example", "not a scheme"},
        {"ht tp://app.example", "not a scheme"},
        {"https://app.example/", "without a path"},
        {"https://app.example/x", "without a path"},
        {"https://app.example?x", "without a path"},
        {"https://app.example#x", "without a path"},
        {"https://user@app.example", "no user name"},
        {"https://", "no host"},
        {"https://:8000", "no host"},
        {"https://app.example:", "port is not a number"},
        {"https://app.example:0", "port is not a number"},
        {"https://app.example:65536", "port is not a number"},
        {"https://app.example:99999999999999999999", "port is not a number"},
        {"https://app.example:+80", "port is not a number"},
        {"https://app.example:80x", "port is not a number"},
        {"https://bücher.example", "\"xn--\" form"},
        {"https://app example", "character browsers never send"},
        {"https://app.example\n", "character browsers never send"},
        {std::string("https://app\0.example", 20), "character browsers never send"},
        {"https://[::1", "character browsers never send"},
        {"https://[]", "character browsers never send"},
        {"https://*.example", "character browsers never send"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto origin = serialized(c.text);
        // On an unexpected success the message prints the serialised origin.
        ASSERT_FALSE(origin.ok()) << *origin;
        EXPECT_THAT(origin.error().text, ::testing::HasSubstr(c.reason));
        // Every refusal carries this prefix from refuse, whatever its reason.
        EXPECT_THAT(origin.error().text, ::testing::HasSubstr("is not an origin"));
    }
}

} // namespace
} // namespace ostrel::agent::origins
