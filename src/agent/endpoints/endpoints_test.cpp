/*
 * Tests the agent's endpoint services against a temporary desktop folder. Each test builds a
 * ServerState with make_state, writes the desktop state JSON and an application script, and runs
 * the service, driving coroutines through run_to_end. It then compares the answer and the lines
 * the installed RecordingLogger collected. Table-driven cases walk every refusal path of can_open
 * and open_url, a fake opener script records the URLs it is asked to open, and the health check
 * and autostart tests set the fake launcher's script results to reach both their success and error
 * branches.
 */
#include "agent/endpoints/endpoints.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/test_support.hpp"
#include "http/query.hpp"

namespace ostrel::agent::endpoints {
namespace {

using test_support::FakeLauncher;
using test_support::RecordingLogger;
using test_support::TempDir;
namespace fs = std::filesystem;

// A desktop folder with an executable application and a state file the test fills in.
struct Desktop {
    // Declared first because members are built in declaration order: the state below is made from
    // this folder's path.
    TempDir dir;
    // Shared with the fake launcher inside the state, so results set on it later are the ones the
    // launcher reports.
    std::shared_ptr<FakeLauncher::Script> script = std::make_shared<FakeLauncher::Script>();
    ServerState state = test_support::make_state(dir.path(), script);
    // Each case compares the full message list, so every Desktop relies on this install starting
    // with an empty record.
    RecordingLogger& logger = RecordingLogger::install();

    // Writes a one-line shell script as Desktop.app with the given permissions (owner read, write
    // and execute by default) and returns its path for the state file.
    std::string app(fs::perms permissions = fs::perms::owner_all) const {
        const auto file = dir.write("Desktop.app", "#!/bin/sh\n");
        fs::permissions(file, permissions);
        return file.string();
    }
    // Writes desktop.json in the same folder, the file the state from make_state reads as the
    // desktop state.
    void state_file(const std::string& json) const { dir.write("desktop.json", json); }
};

// Every case gets a fresh Desktop, so neither a state file nor a log line carries over from the
// case before.
TEST(CanOpen, DecidesStepByStep) {
    struct Case {
        const char* name;
        std::optional<std::string> user_id;
        std::string state; // "$APP" stands for an executable application
        bool expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no user id",
         std::nullopt,
         R"({"executablePath":"$APP","authedUserIDs":["u1"]})",
         false,
         {"user_id not found"}},
        {"signed in", "u1", R"({"executablePath":"$APP","authedUserIDs":["u0","u1"]})", true, {}},
        {"empty id matches only an empty id",
         "",
         R"({"executablePath":"$APP","authedUserIDs":[""]})",
         true,
         {}},
        {"case matters",
         "User1",
         R"({"executablePath":"$APP","authedUserIDs":["user1"]})",
         false,
         {"user (User1) is not authed"}},
        {"no trimming",
         "u1 ",
         R"({"executablePath":"$APP","authedUserIDs":["u1"]})",
         false,
         {"user (u1 ) is not authed"}},
        {"empty list",
         "u1",
         R"({"executablePath":"$APP","authedUserIDs":[]})",
         false,
         {"user (u1) is not authed"}},
        {"no list",
         "u1",
         R"({"executablePath":"$APP"})",
         false,
         {"desktop_state.authed_user_ids not exists"}},
        {"no executable",
         "u1",
         R"({"authedUserIDs":["u1"]})",
         false,
         {"desktop_state.executable_path not exists"}},
        {"executable missing",
         "u1",
         R"({"executablePath":"/nonexistent/app","authedUserIDs":["u1"]})",
         false,
         {"app not exists (/nonexistent/app)"}},
        {"line break in the id cannot forge a log line",
         "u1\n[2024-01-01][00:00:00][app][INFO] forged",
         R"({"executablePath":"$APP","authedUserIDs":["u1"]})",
         false,
         {"user (u1\\n[2024-01-01][00:00:00][app][INFO] forged) is not authed"}},
        {"nul in the id compares byte for byte",
         std::string("u1\0x", 4),
         R"({"executablePath":"$APP","authedUserIDs":["u1","u1\u0000x"]})",
         true,
         {}},
        {"unparsable state", "u1", R"({"executablePath":5})", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        std::string json = c.state;
        // replace(at, 4, ...) swaps exactly the four characters of "$APP" for the script's path.
        // Cases without the marker, such as "no executable", never create the script.
        if (const auto at = json.find("$APP"); at != std::string::npos)
            json.replace(at, 4, desktop.app());
        desktop.state_file(json);
        EXPECT_EQ(can_open(desktop.state, c.user_id), c.expected);
        auto lines = desktop.logger.messages();
        // The parse error's text comes from the JSON library, so only its prefix is checked, and
        // that it is the only line.
        if (std::string(c.name) == "unparsable state") {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("error while parsing desktop_state: "));
        } else {
            EXPECT_EQ(lines, c.lines);
        }
    }
}

// The reason is a debug line on every request; that the file is missing, an INFO line once.
TEST(CanOpen, MissingStateFileIsNoExecutable) {
    // No state file is written, so both calls stop at the executable path.
    Desktop desktop;
    EXPECT_FALSE(can_open(desktop.state, "u1"));
    EXPECT_FALSE(can_open(desktop.state, "u1"));
    // The INFO notice appears once, after the first "file not found", while the debug reasons
    // repeat on the second call.
    const std::string missing = "INFO|app|The desktop state file " +
                                desktop.state.locations.desktop_state_file.string() +
                                " does not exist: /can-open and /open-url answer false until the "
                                "desktop application writes it";
    EXPECT_EQ(desktop.logger.lines(), (std::vector<std::string>{
                                          "DEBUG|app|desktop_state file not found",
                                          missing,
                                          "DEBUG|app|desktop_state.executable_path not exists",
                                          "DEBUG|app|desktop_state file not found",
                                          "DEBUG|app|desktop_state.executable_path not exists",
                                      }));
}

TEST(CanOpen, ExecutableMustBeARegularFileWithAnExecuteBit) {
    Desktop desktop;
    const fs::path folder = desktop.dir.path() / "folder.app";
    fs::create_directory(folder);
    const std::string app = desktop.app();
    // A link to the executable passes because the check follows links.
    fs::create_symlink(app, desktop.dir.path() / "link");
    // Points at a file that is never created, so stat fails.
    fs::create_symlink(desktop.dir.path() / "nowhere", desktop.dir.path() / "dangling");
    const std::string plain = desktop.dir.write("plain", "").string();
    // Read and write bits for everyone but no execute bit, which is not enough.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    const std::string others_only = desktop.dir.write("others", "").string();
    // Only the others-execute bit is set, which is still enough.
    fs::permissions(others_only, fs::perms::others_exec);

    EXPECT_TRUE(is_executable_file(app));
    EXPECT_TRUE(is_executable_file((desktop.dir.path() / "link").string()));
    EXPECT_TRUE(is_executable_file(others_only));
    EXPECT_FALSE(is_executable_file(folder.string()));
    EXPECT_FALSE(is_executable_file(plain));
    EXPECT_FALSE(is_executable_file((desktop.dir.path() / "dangling").string()));
    // An empty path names no file, so stat fails.
    EXPECT_FALSE(is_executable_file(""));
}

TEST(CanOpen, ExecutablePathCutShortByANulNamesNoFile) {
    Desktop desktop;
    const std::string app = desktop.app();
    // Up to the NUL it names a real executable; the whole path names nothing.
    desktop.state_file(R"({"executablePath":")" + app + R"(\u0000.txt","authedUserIDs":["u1"]})");
    // The NUL guard refuses the path before stat, which would read only up to the NUL and find the
    // real script.
    EXPECT_FALSE(is_executable_file(app + std::string(1, '\0') + ".txt"));
    EXPECT_FALSE(can_open(desktop.state, "u1"));
    // The NUL is logged as \0, so the path stays readable on one line.
    EXPECT_EQ(desktop.logger.messages(),
              std::vector<std::string>{"app not exists (" + app + "\\0.txt)"});
}

// Parameters given once are decoded (%2F becomes /, + becomes a space), and the unknown ref is
// ignored.
TEST(OpenUrlOptions, BindsSingleParametersOnly) {
    const auto options = OpenURLOptions::from_query(
        http::QueryForm::parse("path=project%2F7%3Ftab%3Dapi&user_id=John+Doe&ref=mail"));
    EXPECT_EQ(options.path, "project/7?tab=api");
    EXPECT_EQ(options.user_id, "John Doe");
    // A repeated user_id yields no value rather than either copy, while the single path still
    // binds.
    const auto repeated =
        OpenURLOptions::from_query(http::QueryForm::parse("path=a&user_id=u&user_id=u"));
    EXPECT_EQ(repeated.path, "a");
    EXPECT_EQ(repeated.user_id, std::nullopt);
}

// Writes the opener that a state made by make_state runs: it records its arguments, one per line.
class FakeOpener {
public:
    // Writes a shell script where make_state's opener is run. It appends each argument on its own
    // line to the record file and exits with the given status.
    explicit FakeOpener(const TempDir& dir, int status = 0)
        : record_(dir.path() / "opened") {
        const auto program = test_support::fake_opener_path(dir.path());
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                               << record_.string() << "'; done\nexit " << status << "\n";
        // Without the execute bit the launcher could not run the script.
        fs::permissions(program, fs::perms::owner_all);
    }
    // If the opener never ran, the record file does not exist and this returns an empty string.
    std::string recorded() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path record_;
};

TEST(OpenUrl, OpensProtocolAndPathOnceTheUserMayOpen) {
    Desktop desktop;
    FakeOpener opener(desktop.dir);
    // The state names the protocol; open_url joins it to the path with "://".
    desktop.state_file(R"({"executablePath":")" + desktop.app() +
                       R"(","authedUserIDs":["u1"],"protocol":"torvane-eu"})");
    // run_to_end drives the coroutine to completion and hands back its value.
    EXPECT_TRUE(test_support::run_to_end(open_url(desktop.state, {"project/7?tab=api", "u1"})));
    // The opener gets a single argument, the whole URL with its query part.
    EXPECT_EQ(opener.recorded(), "torvane-eu://project/7?tab=api\n");
    EXPECT_TRUE(desktop.logger.messages().empty());
}

TEST(OpenUrl, EveryFailureIsFalseWithItsLine) {
    struct Case {
        const char* name;
        OpenURLOptions options;
        std::string protocol_json; // the "protocol" member, or empty for none
        int opener_status;
        std::vector<std::string> lines;
    };
    // Without a user, the path is not looked at. The scope only accepts URLs that start with the
    // allowed scheme in lower case. A path holding a NUL is refused rather than passed on cut
    // short. Line breaks in logged URLs are escaped. A nonzero opener exit status becomes part of
    // the error text.
    const Case cases[] = {
        {"no user: the path is not looked at",
         {std::nullopt, std::nullopt},
         R"("torvane-eu")",
         0,
         {"user_id not found"}},
        {"no path", {std::nullopt, "u1"}, R"("torvane-eu")", 0, {"options.path not found"}},
        {"no protocol", {"x", "u1"}, "", 0, {"desktop_state.protocol not exists"}},
        {"outside the scope",
         {"x", "u1"},
         R"("file")",
         0,
         {"error while opening app (file://x): shell error: failed to open: Scoped command "
          "argument at position 0 was found, but failed regex validation ^torvane-eu://"}},
        {"scope is case-sensitive",
         {"x", "u1"},
         R"("TORVANE-EU")",
         0,
         {"error while opening app (TORVANE-EU://x): shell error: failed to open: Scoped "
          "command argument at position 0 was found, but failed regex validation "
          "^torvane-eu://"}},
        {"a path holding a NUL is not opened cut short",
         {std::string("x\0y", 3), "u1"},
         R"("torvane-eu")",
         0,
         {"error while opening app (torvane-eu://x\\0y): shell error: failed to open: Scoped "
          "shell IO error: argument 1 holds a NUL character, which cannot be passed on intact"}},
        {"a line break in the path cannot forge a log line",
         {"x\ny", "u1"},
         R"("file")",
         0,
         {"error while opening app (file://x\\ny): shell error: failed to open: Scoped command "
          "argument at position 0 was found, but failed regex validation ^torvane-eu://"}},
        {"opener fails",
         {"x", "u1"},
         R"("torvane-eu")",
         3,
         {"error while opening app (torvane-eu://x): shell error: failed to open: Scoped shell "
          "IO error: Launcher failed with exit status: 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        FakeOpener opener(desktop.dir, c.opener_status);
        // Every case has an executable and a signed-in u1, so can_open passes whenever a user id
        // is given.
        std::string json = R"({"executablePath":")" + desktop.app() + R"(","authedUserIDs":["u1"])";
        // An empty protocol_json leaves the member out, which reaches the missing-protocol branch.
        if (!c.protocol_json.empty())
            json += R"(,"protocol":)" + c.protocol_json;
        desktop.state_file(json + "}");
        EXPECT_FALSE(test_support::run_to_end(open_url(desktop.state, c.options)));
        EXPECT_EQ(desktop.logger.messages(), c.lines);
        // With a zero status, the opener must not have run at all; with the failing opener it did
        // run, so its record is not checked.
        if (c.opener_status == 0) {
            EXPECT_EQ(opener.recorded(), "");
        }
    }
}

TEST(HealthCheck, AsksTheLoginItemThenReportsTheVersion) {
    TempDir dir;
    auto script = std::make_shared<FakeLauncher::Script>();
    auto& logger = RecordingLogger::install();

    // The expected version is read from the compiled application context rather than written into
    // the test.
    const std::string version = *platform::compiled_app_context().version;
    // exists_result answers the login item check, which health_check asks first.
    script->exists_result = true;
    EXPECT_EQ(test_support::run_to_end(health_check(test_support::make_state(dir.path(), script)))
                  .to_json(),
              R"({"healthy":true,"currentVersion":")" + version + R"(","autostartEnabled":true})");

    const std::string missing = test_support::system_error_text(ENOENT);
    // A failed existence check is not fatal: the answer stays healthy, autostart reads false, and
    // one debug line carries the error text.
    script->exists_result = Error{missing};
    EXPECT_EQ(test_support::run_to_end(health_check(test_support::make_state(dir.path(), script)))
                  .to_json(),
              R"({"healthy":true,"currentVersion":")" + version + R"(","autostartEnabled":false})");
    EXPECT_EQ(
        logger.messages(),
        std::vector<std::string>{"error while checking whether autostart is enabled: " + missing});

    // Without a version, the answer turns unhealthy with "0.0.0" in its place, while the login
    // item answer still comes through.
    platform::AppContext unversioned = platform::compiled_app_context();
    unversioned.version.reset();
    script->exists_result = true;
    EXPECT_EQ(test_support::run_to_end(
                  health_check(test_support::make_state(dir.path(), script, unversioned)))
                  .to_json(),
              R"({"healthy":false,"currentVersion":"0.0.0","autostartEnabled":true})");
    // The missing version is logged after the login item check, so it is the last line.
    EXPECT_EQ(logger.messages().back(), "package.version not found");
}

// The answers are written as text, so the one string in them must come out as valid JSON.
TEST(HealthCheck, VersionIsAJsonString) {
    // Holds a quote, a backslash, a control byte, a newline and bytes above ASCII, each of which
    // must be escaped or survive intact.
    const std::string version = "1.0 \"beta\" \\ \x01\n\xC3\xA9";
    const std::string json = HealthCheckResult{true, version, false}.to_json();
    const boost::json::value parsed = boost::json::parse(json);
    // Parsing back must return the exact original string.
    EXPECT_EQ(parsed.at("currentVersion").as_string(), version);
    // No raw newline remains, so the newline in the version was escaped.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(Autostart, EnableAndDisableReportSuccessAndLogFailures) {
    TempDir dir;
    auto script = std::make_shared<FakeLauncher::Script>();
    auto& logger = RecordingLogger::install();
    const ServerState state = test_support::make_state(dir.path(), script);

    // With the script's default results, both calls succeed and log nothing.
    EXPECT_EQ(test_support::run_to_end(enable_autostart(state)).to_json(), R"({"success":true})");
    EXPECT_EQ(test_support::run_to_end(disable_autostart(state)).to_json(), R"({"success":true})");
    EXPECT_TRUE(logger.messages().empty());

    // These results make register and unregister fail, each with its own text, so the two log
    // lines can be told apart.
    script->ensure_result = Error{"failed to execute apple script with status 1"};
    script->remove_result = Error{"failed to execute apple script with status 2"};
    EXPECT_EQ(test_support::run_to_end(enable_autostart(state)).to_json(), R"({"success":false})");
    EXPECT_EQ(test_support::run_to_end(disable_autostart(state)).to_json(), R"({"success":false})");

    // The registered path has gone: nothing is asked of the platform.
    const ServerState gone = test_support::make_state(dir.path() / "deleted", script);
    // The log line for this failure carries a path error instead of either script error.
    EXPECT_EQ(test_support::run_to_end(enable_autostart(gone)).to_json(), R"({"success":false})");

    // Failures are logged in call order, each with its service's prefix before the error text.
    EXPECT_EQ(logger.messages(),
              (std::vector<std::string>{
                  "error while enabling autostart: failed to execute apple script with status 1",
                  "error while disabling autostart: failed to execute apple script with status 2",
                  "error while enabling autostart: app path does not exist"}));
}

} // namespace
} // namespace ostrel::agent::endpoints
