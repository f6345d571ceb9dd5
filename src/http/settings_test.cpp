/*
 * Checks extract_settings from end to end in a throwaway folder tree. Each test writes TOML files
 * under a random temporary root, sets environment entries in the fixture's ProcessInputs and
 * inspects the result or its error text. SetUp makes root/work/sub the working directory, so the
 * upward search finds files placed in root/work or in root itself. The shared task settings fix
 * address, port and log level, which lets each test see which layer won. TearDown removes the
 * whole tree, while cases inside one test must undo their own files.
 */
#include "http/settings.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

namespace fs = std::filesystem;

// A unique empty folder that stands in for the working directory.
class HttpSettings : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // A random number keeps concurrent runs apart; a collision is not retried.
        root_ = fs::temp_directory_path() / ("ostrel-http-settings-" + std::to_string(random()));
        fs::create_directories(root_ / "work" / "sub");
        // The file search starts here and walks upwards, so files in work or in root are found
        // from sub.
        sources_.working_directory = root_ / "work" / "sub";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Replaces the whole file; an empty text leaves an empty file.
    void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // lowest_port stays 0 here, so port 0 is accepted except in the test that passes its own
    // bound.
    Result<Settings> extract(const layered::Table& task = {}) {
        return extract_settings(task, sources_);
    }

    fs::path root_;
    layered::ProcessInputs sources_;
};

// No file in these tests uses port 42950, so a listen.port of 42950 shows that the task layer won.
const layered::Table task_settings{{"address", "127.0.0.1"}, {"port", 42950}, {"log_level", "off"}};

TEST_F(HttpSettings, ReleaseDefaultsWithTaskSettingsOnTop) {
    auto settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.address, "127.0.0.1");
    EXPECT_EQ(settings->listen.port, 42950);
    EXPECT_EQ(settings->log_level, "off");
    EXPECT_EQ(settings->keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(settings->ident, "Ostrel");
    EXPECT_GE(settings->workers, 1u);
    EXPECT_TRUE(settings->shutdown.sigint);
    EXPECT_EQ(settings->shutdown.signals, std::vector<int>{SIGTERM});
    EXPECT_EQ(settings->shutdown.grace, std::chrono::seconds(2));
    EXPECT_EQ(settings->shutdown.mercy, std::chrono::seconds(3));

    // With no task settings, the release defaults alone apply, including the struct's port 8000
    // and log level.
    auto bare = extract();
    ASSERT_TRUE(bare) << bare.error().text;
    EXPECT_EQ(bare->listen.port, 8000);
    EXPECT_EQ(bare->log_level, "critical");
}

TEST_F(HttpSettings, FileProfilesAroundTheTaskSettings) {
    // Found from a subfolder of the folder that holds it.
    write(root_ / "work" / "Http.toml", R"(
port = 1
[default]
port = 1111
keep_alive = 9
ident = false
[release]
log_level = "debug"
workers = 3
[global]
workers = 4
shutdown = { grace = 7 }
[debug]
keep_alive = 1
)");
    // Traced: the top-level port is outside any table and ignored; [default]'s port, keep_alive
    // and ident lose to the task layer. Release sets log_level debug and workers 3, then global
    // raises workers to 4 and grace to 7 while mercy keeps 3; [debug] is never read.
    auto settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.port, 42950);
    // The task's settings are the whole release defaults: "default" cannot reach past them.
    EXPECT_EQ(settings->keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(settings->ident, "Ostrel");
    EXPECT_EQ(settings->log_level, "debug");
    EXPECT_EQ(settings->workers, 4u);
    EXPECT_EQ(settings->shutdown.grace, std::chrono::seconds(7));
    EXPECT_EQ(settings->shutdown.mercy, std::chrono::seconds(3));
    EXPECT_TRUE(settings->shutdown.sigint);
}

TEST_F(HttpSettings, TaskSettingsReplaceEveryValueOfTheDefaultTable) {
    write(root_ / "work" / "Http.toml", R"(
[default]
address = "10.0.0.1"
port = 1111
keep_alive = 0
ident = "Other"
log_level = "debug"
workers = 7
shutdown = { sigint = false, signals = ["hup"], grace = 30, mercy = 40 }
)");
    auto settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.address, "127.0.0.1");
    EXPECT_EQ(settings->listen.port, 42950);
    EXPECT_EQ(settings->keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(settings->ident, "Ostrel");
    EXPECT_EQ(settings->log_level, "off");
    EXPECT_EQ(settings->workers, Settings::release_defaults().workers);
    EXPECT_TRUE(settings->shutdown.sigint);
    EXPECT_EQ(settings->shutdown.signals, std::vector<int>{SIGTERM});
    EXPECT_EQ(settings->shutdown.grace, std::chrono::seconds(2));
    EXPECT_EQ(settings->shutdown.mercy, std::chrono::seconds(3));

    // The same keys in "release" or the environment still take effect.
    write(root_ / "work" / "Http.toml", "[release]\nkeep_alive = 0\nident = \"Other\"\n");
    sources_.environment = {"OSTREL_HTTP_SHUTDOWN={ grace = 30 }"};
    settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->keep_alive, std::chrono::seconds(0));
    EXPECT_EQ(settings->ident, "Other");
    EXPECT_EQ(settings->shutdown.grace, std::chrono::seconds(30));
}

TEST_F(HttpSettings, EnvironmentWinsAndProfileIsIgnored) {
    write(root_ / "work" / "Http.toml", "[global]\nport = 2222\n[debug]\nport = 3333\n");
    // The profile variable is skipped, so [debug]'s 3333 never applies, and the environment's 9000
    // beats global's 2222; OTHER_PORT lacks the prefix.
    sources_.environment = {"OSTREL_HTTP_PORT=9000", "ostrel_http_profile=debug",
                            "OSTREL_HTTP_SHUTDOWN={ signals = [\"hup\", \"usr1\"] }",
                            "OTHER_PORT=1"};
    auto settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.port, 9000);
    // Signals from the environment replace the release default in the order named; grace stays 2
    // because this shutdown table names no grace.
    EXPECT_EQ(settings->shutdown.signals, (std::vector<int>{SIGHUP, SIGUSR1}));
    EXPECT_EQ(settings->shutdown.grace, std::chrono::seconds(2));
}

TEST_F(HttpSettings, ConfigVariableNamesAnotherFile) {
    fs::create_directories(root_ / "elsewhere");
    write(root_ / "work" / "Http.toml", "[global]\nport = 2222\n");
    write(root_ / "elsewhere" / "mine.toml", "[global]\nport = 4444\n");
    write(root_ / "work" / "sub" / "rel.toml", "[global]\nport = 5555\n");
    struct Case {
        std::string variable;
        std::uint16_t port;
    };
    // Blanks around the absolute path are trimmed, and a relative name is searched from sub like
    // Http.toml. A missing file or a folder is no error and obeys no file, so the task's port
    // holds. An unrelated variable leaves the default name, which finds work/Http.toml.
    const std::vector<Case> cases = {
        {"OSTREL_HTTP_CONFIG=  " + (root_ / "elsewhere" / "mine.toml").string() + " ", 4444},
        {"Ostrel_Http_Config=rel.toml", 5555},
        {"OSTREL_HTTP_CONFIG=" + (root_ / "missing.toml").string(), 42950},
        {"OSTREL_HTTP_CONFIG=" + (root_ / "elsewhere").string(), 42950},
        {"OSTREL_HTTP_OTHER=x", 2222},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        sources_.environment = {c.variable};
        auto settings = extract(task_settings);
        ASSERT_TRUE(settings) << settings.error().text;
        EXPECT_EQ(settings->listen.port, c.port);
    }
}

// The user's own folder is read when the search finds no file, under the name the search used;
// the file obeyed is named in the settings.
TEST_F(HttpSettings, UsersOwnFolderAfterTheSearch) {
    fs::create_directories(root_ / "user");
    sources_.user_settings_folder = root_ / "user";
    write(root_ / "user" / "Http.toml", "[global]\nport = 4444\n");
    write(root_ / "user" / "rel.toml", "[global]\nport = 5555\n");
    struct Case {
        const char* name;
        const char* above; // Http.toml in the working folder's parent; nullptr: none
        std::string variable;
        std::uint16_t port;
        fs::path file; // empty: none obeyed
    };
    // An absolute name is not looked for in the user's folder, so when it is missing no file is
    // obeyed.
    const Case cases[] = {
        {"nothing above", nullptr, "", 4444, root_ / "user" / "Http.toml"},
        {"a file above wins", "[global]\nport = 2222\n", "", 2222, root_ / "work" / "Http.toml"},
        {"another name", nullptr, "OSTREL_HTTP_CONFIG=rel.toml", 5555, root_ / "user" / "rel.toml"},
        {"an absolute name alone",
         nullptr,
         "OSTREL_HTTP_CONFIG=" + (root_ / "missing.toml").string(),
         42950,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed on each round so that a file left by the previous case cannot win the search.
        fs::remove(root_ / "work" / "Http.toml");
        if (c.above)
            write(root_ / "work" / "Http.toml", c.above);
        sources_.environment.clear();
        if (!c.variable.empty())
            sources_.environment.push_back(c.variable);
        auto settings = extract(task_settings);
        ASSERT_TRUE(settings) << settings.error().text;
        EXPECT_EQ(settings->listen.port, c.port);
        // value_or with an empty path lets "no file" compare equal to the case's empty path.
        EXPECT_EQ(settings->file.value_or(fs::path()), c.file);
    }
}

// A server whose clients cannot ask where it listens refuses port 0, from any source.
TEST_F(HttpSettings, LowestPortRefusesAnyFreePort) {
    // For bound 0, port 0 succeeds from the task and from the environment; for bound 1, both fail,
    // and the error names the environment layer as origin.
    for (const std::uint16_t lowest : {0, 1}) {
        SCOPED_TRACE(lowest);
        auto settings = extract_settings(
            {{"address", "127.0.0.1"}, {"port", 0}, {"log_level", "off"}}, sources_, lowest);
        EXPECT_EQ(settings.ok(), lowest == 0);
        sources_.environment = {"OSTREL_HTTP_PORT=0"};
        auto from_environment = extract_settings(task_settings, sources_, lowest);
        // Cleared before the checks so that the next round's task-only extraction sees no
        // variable.
        sources_.environment.clear();
        if (lowest == 0) {
            ASSERT_TRUE(from_environment) << from_environment.error().text;
            EXPECT_EQ(from_environment->listen.port, 0);
            continue;
        }
        ASSERT_FALSE(from_environment);
        EXPECT_EQ(from_environment.error().text,
                  "port: expected a whole number from 1 to 65535, found 0 (environment variables "
                  "OSTREL_HTTP_*)");
    }
}

// Nothing unused goes unsaid: a file others may write is passed over (the search goes on), and
// unknown tables, keys and variables are named, each source once; the rest still applies.
TEST_F(HttpSettings, WarningsNameWhatIsNotObeyed) {
    write(root_ / "Http.toml", "[global]\nport = 3333\n");
    write(root_ / "work" / "Http.toml",
          "[global]\nport = 2222\n"); // others may write it: not obeyed
    // Mode 0666 lets others write work/Http.toml, so the search passes it over and goes on to
    // root/Http.toml, whose 3333 still loses to OSTREL_HTTP_PORT=1.
    fs::permissions(root_ / "work" / "Http.toml", fs::perms(0666));
    write(root_ / "work" / "sub" / "x", "");
    // Only PROT is unknown here: PORT and SHUTDOWN.GRACE are keys, CONFIG and PROFILE are skipped,
    // and the empty CONFIG falls back to Http.toml. That leaves two warnings, first the file
    // passed over, then the variable.
    sources_.environment = {"OSTREL_HTTP_PORT=1", "OSTREL_HTTP_PROT=1",
                            "OSTREL_HTTP_CONFIG=", "OSTREL_HTTP_PROFILE=x",
                            "OSTREL_HTTP_SHUTDOWN.GRACE=1"};
    auto settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.port, 1);
    ASSERT_EQ(settings->warnings.size(), 2u);
    EXPECT_EQ(settings->warnings[0].rfind(
                  "settings file " + (root_ / "work" / "Http.toml").string() + " is not used: ", 0),
              0u);
    EXPECT_EQ(settings->warnings[1].rfind("environment: unknown variable \"OSTREL_HTTP_PROT\"", 0),
              0u);

    // The obeyed file now holds a top-level key, an unknown table, and unknown keys inside release
    // and inside global's shutdown; all of them appear in one warning after the passed-over
    // file's. Global's address ::1 still applies and parses as IPv6.
    write(root_ / "Http.toml",
          "port = 1\n[debug]\nport = 2\n[release]\nprot = 3\n"
          "[global]\nshutdown = { grace = 1, grase = 2 }\naddress = \"::1\"\n");
    sources_.environment = {};
    settings = extract(task_settings);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->listen.address, "::1");
    EXPECT_EQ(settings->listen.ip, boost::asio::ip::make_address("::1"));
    ASSERT_EQ(settings->warnings.size(), 2u);
    EXPECT_NE(settings->warnings[1].find("unknown keys \"[debug]\", \"[global] shutdown.grase\", "
                                         "\"port\", \"[release] prot\" are ignored"),
              std::string::npos)
        << settings->warnings[1];
}

TEST_F(HttpSettings, WrongKindsFail) {
    struct Case {
        std::string variable;
        std::string detail; // part of the error text
    };
    // Each variable alone must fail the whole extraction with the key in the error; the line-break
    // and tab cases reach read_ident's control-character check, and LOG_LEVEL=3 fails because a
    // number is no text.
    const std::vector<Case> cases = {
        {"OSTREL_HTTP_PORT=abc", "port"},
        {"OSTREL_HTTP_PORT=70000", "port"},
        {"OSTREL_HTTP_PORT=-1", "port"},
        {"OSTREL_HTTP_ADDRESS=localhost", "address"},
        {"OSTREL_HTTP_ADDRESS=999.0.0.1", "address"},
        {"OSTREL_HTTP_KEEP_ALIVE=-5", "keep_alive"},
        {"OSTREL_HTTP_KEEP_ALIVE=1.5", "keep_alive"},
        {"OSTREL_HTTP_IDENT=true", "ident"},
        {"OSTREL_HTTP_IDENT=Ostrel\r\nSet-Cookie: x=1", "ident: expected text without control"},
        {"OSTREL_HTTP_IDENT=\"tab\there\"", "ident: expected text without control"},
        {"OSTREL_HTTP_WORKERS=0", "workers"},
        {"OSTREL_HTTP_LOG_LEVEL=3", "log_level"},
        {"OSTREL_HTTP_SHUTDOWN=5", "shutdown"},
        {"OSTREL_HTTP_SHUTDOWN={ sigint = \"yes\" }", "sigint"},
        {"OSTREL_HTTP_SHUTDOWN={ signals = [\"kill\"] }", "kill"},
        {"OSTREL_HTTP_SHUTDOWN={ signals = \"term\" }", "signals"},
        {"OSTREL_HTTP_SHUTDOWN={ mercy = -1 }", "mercy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        sources_.environment = {c.variable};
        auto settings = extract(task_settings);
        ASSERT_FALSE(settings);
        EXPECT_NE(settings.error().text.find(c.detail), std::string::npos) << settings.error().text;
    }
}

TEST_F(HttpSettings, FileErrorsFail) {
    // A file value of the wrong kind fails just as an environment value does; the broken table
    // header below fails as unreadable TOML.
    write(root_ / "work" / "Http.toml", "[release]\nport = \"x\"\n");
    auto wrong_kind = extract(task_settings);
    ASSERT_FALSE(wrong_kind);
    EXPECT_NE(wrong_kind.error().text.find("port"), std::string::npos);

    write(root_ / "work" / "Http.toml", "[release\nport = 1\n");
    EXPECT_FALSE(extract(task_settings));

    // A date or time is no text, number or table.
    const std::pair<std::string, std::string> dates[] = {
        {"[release]\nident = 2024-01-01\n",
         "ident: expected text or false, found the date or time 2024-01-01"},
        {"[release]\nlog_level = 07:32:00\n",
         "log_level: expected text, found the date or time 07:32:00"},
        {"[global]\naddress = 1979-05-27T07:32:00Z\n",
         "address: expected text, found the date or time"},
        {"[release]\nshutdown = 2024-01-01\n", "shutdown: expected a table"},
        {"[release]\nshutdown = { grace = 2024-01-01 }\n", "shutdown.grace"},
    };
    // TOML date and time values are refused by each reader that expects text, a number or a table,
    // and the error names the key.
    for (const auto& [text, error] : dates) {
        SCOPED_TRACE(text);
        write(root_ / "work" / "Http.toml", text);
        auto dated = extract(task_settings);
        ASSERT_FALSE(dated);
        EXPECT_NE(dated.error().text.find(error), std::string::npos) << dated.error().text;
    }

    // Unknown keys and tables are no error.
    write(root_ / "work" / "Http.toml", "[release]\nlimits = { forms = 1 }\ncli_colors = 3\n");
    EXPECT_TRUE(extract(task_settings));
}

} // namespace
} // namespace ostrel::http
