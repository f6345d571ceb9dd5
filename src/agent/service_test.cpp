/*
 * Tests three pieces of the agent's HTTP service without starting a server: default_catcher's
 * plain-text error body, listening_text's start-up line, and Cors::on_response's header stamping.
 * The table-driven tests wrap each case in SCOPED_TRACE of its expected text.
 */
#include "agent/service.hpp"

#include <gtest/gtest.h>

#include "agent/cors.hpp"

namespace ostrel::agent {
namespace {

TEST(DefaultCatcher, NamesTheStatusAndTheTargetAsSent) {
    struct Case {
        unsigned status;
        const char* target;
        const char* body;
    };
    // The target is echoed exactly as sent, with percent escapes and "+" left undecoded. Codes
    // below 100 or from 600 up are named "Unknown".
    const Case cases[] = {
        {404, "/favicon.ico", "404 Not Found (/favicon.ico)"},
        {404, "/nothing?a=b", "404 Not Found (/nothing?a=b)"},
        {404, "/x?p=%2F%20+", "404 Not Found (/x?p=%2F%20+)"},
        {400, "/", "400 Bad Request (/)"},
        {418, "/", "418 I'm a teapot (/)"},
        {511, "/", "511 Network Authentication Required (/)"},
        // Codes without a phrase of their own take their class's name.
        {306, "/", "306 Redirection (/)"},
        {425, "/", "425 Client Error (/)"},
        {509, "/", "509 Server Error (/)"},
        {199, "/", "199 Informational (/)"},
        {299, "/", "299 Success (/)"},
        {99, "/", "99 Unknown (/)"},
        {600, "/", "600 Unknown (/)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const http::Response response = default_catcher(c.status, {"GET", c.target, {}});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Every error answer is UTF-8 plain text, whatever its status.
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(RunServer, ListeningTextGivesAUsableAddressAndNamesTheFilesInUse) {
    struct Case {
        std::string address;
        std::uint16_t port;
        std::optional<std::filesystem::path> log;
        std::vector<std::filesystem::path> settings;
        std::string text;
    };
    // The cases show brackets added when the address holds a colon, and "no log file" when there
    // is no log. They also show settings files joined with " and ", and control characters and
    // backslashes in paths escaped so the record stays on one line.
    const Case cases[] = {
        {"127.0.0.1",
         42950,
         "/tmp/logs/TorvaneEuropeOstrel.log",
         {},
         "Listening on http://127.0.0.1:42950 (version 2.4.1, log "
         "/tmp/logs/TorvaneEuropeOstrel.log, no settings file)"},
        {"::1",
         8080,
         "/l/x.log",
         {"/home/u/.config/ostrel/App.toml"},
         "Listening on http://[::1]:8080 (version 2.4.1, log /l/x.log, settings from "
         "/home/u/.config/ostrel/App.toml)"},
        {"127.0.0.1",
         1,
         std::nullopt,
         {"/w/App.toml", "/home/u/.config/ostrel/Http.toml"},
         "Listening on http://127.0.0.1:1 (version 2.4.1, no log file, settings from "
         "/w/App.toml and /home/u/.config/ostrel/Http.toml)"},
        // A path from the settings or the environment cannot end the line or reach the terminal.
        {"127.0.0.1",
         1,
         "/a\\nb\n[x]\x1b[2J/x.log",
         {"/c\n[x]/App.toml"},
         "Listening on http://127.0.0.1:1 (version 2.4.1, log /a\\\\nb\\n[x]\\u{1b}[2J/x.log, "
         "settings from /c\\n[x]/App.toml)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(listening_text(c.address, c.port, "2.4.1", c.log, c.settings), c.text);
    }
}

TEST(Cors, StampsExactlyOneOfEachHeader) {
    http::Response response = http::Response::json("{}");
    // Headers already present in other letter cases must be replaced, not added to. After
    // on_response exactly one Access-Control-Allow-Origin of "*" and one Vary of "Origin" remain,
    // though the request's Origin names another site.
    response.add_header("access-control-allow-origin", "https://evil.example");
    response.add_header("Vary", "Accept");
    response.add_header("VARY", "Cookie");
    const std::vector<http::Field> fields{{"Origin", "https://page.example"}};
    Cors::on_response({"GET", "/", fields}, response);

    int origin_headers = 0;
    int vary_headers = 0;
    // Both spellings used above are counted, since a replaced header may keep either case.
    for (const auto& [name, value] : response.headers()) {
        if (name == "Access-Control-Allow-Origin" || name == "access-control-allow-origin") {
            ++origin_headers;
            EXPECT_EQ(value, "*");
        }
        if (name == "Vary" || name == "VARY") {
            ++vary_headers;
            EXPECT_EQ(value, "Origin");
        }
    }
    EXPECT_EQ(origin_headers, 1);
    EXPECT_EQ(vary_headers, 1);
    // The status and body pass through unchanged.
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "{}");
}

} // namespace
} // namespace ostrel::agent
