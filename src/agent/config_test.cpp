/*
 * GoogleTest cases drive `load` through `ProcessInputs` built from a temporary folder tree, an
 * explicit environment list, the effective user id and an optional user settings folder. They pin
 * down the defaults, the upward search for App.toml and its permission rule, and that the
 * environment overrides the file. They also pin exact error texts for each wrong kind and layer,
 * the warnings for unknown keys and variables, and the normalised form of allowed origins. Each
 * case builds its own files, so the real environment and working folder play no part.
 */
#include "agent/config.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::TempDir;

layered::ProcessInputs inputs(const fs::path& working_directory,
                              const std::vector<std::string>& environment,
                              const fs::path& user_folder = {}) {
    // The current effective user id is passed so that files these cases write count as the user's
    // own.
    return {working_directory, environment, ::geteuid(), user_folder};
}

// A failed load is recorded as a test failure and returns a default `Config`, so the comparison
// that follows still runs.
Config loaded(const fs::path& working_directory, const std::vector<std::string>& environment) {
    auto config = load(inputs(working_directory, environment, {}));
    if (!config) {
        ADD_FAILURE() << config.error().text;
        return {};
    }
    return config->config;
}

TEST(Config, DefaultsWithoutFileOrEnvironment) {
    TempDir root;
    // Field order follows the declaration in `Config`.
    const Config expected{"info", "logs", "desktop.json", std::nullopt, 42950, std::nullopt};
    EXPECT_EQ(expected, Config{});
    EXPECT_EQ(expected, loaded(root.path(), {"PATH=/usr/bin", "HOME=/nowhere"}));
    // An empty working folder means no upward search at all.
    EXPECT_EQ(expected, loaded("", {}));
}

TEST(Config, DefaultsTableHasEveryFieldWithExplicitNull) {
    const auto table = layered::defaults_table(settings_schema(), Config{});
    // Six entries, one per setting, with null for each unset optional.
    EXPECT_EQ(6u, table.size());
    EXPECT_EQ("info", table.at("log_level"));
    EXPECT_EQ("logs", table.at("logs_dir_location"));
    EXPECT_EQ("desktop.json", table.at("desktop_state_file_location"));
    EXPECT_TRUE(table.at("location_base_path").is_null());
    EXPECT_EQ(42950, table.at("server_port"));
    EXPECT_TRUE(table.at("allowed_origins").is_null());

    // Writing these values as a defaults table and extracting them back must give the same
    // `Config`. This checks that each writer agrees with its reader.
    Config custom{"debug", "/var/log/x", "state.json", "/base", 1, std::nullopt};
    custom.allowed_origins = {"https://a.example"};
    layered::Merged merged;
    merged.add({"custom", layered::defaults_table(settings_schema(), custom)});
    EXPECT_EQ(custom, layered::extract(settings_schema(), merged, Config{}).value());
}

TEST(Config, FileInAParentFolderIsUsedOneInAChildIsNot) {
    TempDir root;
    // The search climbs from work/deeper to work to the root. work/below is not on that path, so
    // its file is never read.
    root.write("App.toml", "server_port = 8080\nlog_level = \"warn\"\n");
    root.write("work/below/App.toml", "server_port = 1\n");
    const auto config = loaded(root.folder("work/deeper"), {});
    EXPECT_EQ(8080, config.server_port);
    EXPECT_EQ("warn", config.log_level);
    // Keys the file leaves out keep their defaults.
    EXPECT_EQ("logs", config.logs_dir_location);
}

TEST(Config, EmptyWorkingDirectorySkipsTheFile) {
    TempDir root;
    // The file exists, but with an empty working folder the search does not run.
    root.write("App.toml", "server_port = 8080\n");
    EXPECT_EQ(42950, loaded("", {}).server_port);
}

TEST(Config, EnvironmentBeatsFile) {
    TempDir root;
    root.write("App.toml", "server_port = 8080\nlogs_dir_location = \"from-file\"\n");
    // The environment layer is merged after the file, so its port wins while the file's folder
    // stays.
    const auto config = loaded(root.path(), {"OSTREL_SERVER_PORT=9000"});
    EXPECT_EQ(9000, config.server_port);
    EXPECT_EQ("from-file", config.logs_dir_location);
}

TEST(Config, EnvironmentValues) {
    TempDir root;
    struct Case {
        std::string variable;
        Config expected;
    };
    auto with = [](auto change) {
        Config config;
        change(config);
        return config;
    };
    const std::vector<Case> cases = {
        {"ostrel_log_level=debug", with([](Config& c) { c.log_level = "debug"; })},
        {"OSTREL_LOGS_DIR_LOCATION=\"2024\"",
         with([](Config& c) { c.logs_dir_location = "2024"; })},
        {"OSTREL_DESKTOP_STATE_FILE_LOCATION=/abs/state.json",
         with([](Config& c) { c.desktop_state_file_location = "/abs/state.json"; })},
        {"OSTREL_LOCATION_BASE_PATH=", with([](Config& c) { c.location_base_path = ""; })},
        {"OSTREL_LOCATION_BASE_PATH=rel/base",
         with([](Config& c) { c.location_base_path = "rel/base"; })},
        {"OSTREL_SERVER_PORT=1", with([](Config& c) { c.server_port = 1; })},
        {"OSTREL_SERVER_PORT=65535", with([](Config& c) { c.server_port = 65535; })},
        {"OSTREL_UNKNOWN=x", Config{}},
        {"OSTREL_LOG.LEVEL=debug", Config{}},
        {"OSTRELSERVER_PORT=1", Config{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(c.expected, loaded(root.path(), {c.variable}));
    }
}

TEST(Config, WrongKindsFail) {
    TempDir root;
    const auto toml_name = (root.path() / "App.toml").string();
    // Every error ends with the layer's name in parentheses; these suffixes are appended to the
    // expected texts.
    const std::string env = " (environment variables OSTREL_*)";
    const std::string toml = " (TOML file " + toml_name + ")";
    struct Case {
        std::string file; // App.toml content; empty: no file
        std::string variable;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "OSTREL_SERVER_PORT=70000",
         "server_port: expected a whole number from 1 to 65535, found 70000" + env},
        {"", "OSTREL_SERVER_PORT=-1",
         "server_port: expected a whole number from 1 to 65535, found -1" + env},
        // Port 0 would be any free port, where no page looks.
        {"", "OSTREL_SERVER_PORT=0",
         "server_port: expected a whole number from 1 to 65535, found 0" + env},
        {"server_port = 0\n", "",
         "server_port: expected a whole number from 1 to 65535, found 0" + toml},
        {"server_port = \"8080\"\n", "",
         "server_port: expected a whole number from 1 to 65535, found text \"8080\"" + toml},
        {"server_port = 8080.0\n", "",
         "server_port: expected a whole number from 1 to 65535, found the number 8080.0" + toml},
        {"", "OSTREL_LOGS_DIR_LOCATION=2024",
         "logs_dir_location: expected text, found the number 2024" + env},
        {"log_level = 7\n", "", "log_level: expected text, found the number 7" + toml},
        {"desktop_state_file_location = [\"a\"]\n", "",
         "desktop_state_file_location: expected text, found a list" + toml},
        {"", "OSTREL_LOCATION_BASE_PATH=true",
         "location_base_path: expected text or null, found a boolean true" + env},
        // A nested key below a setting turns that setting into a table.
        {"", "OSTREL_SERVER_PORT.NESTED=1",
         "server_port: expected a whole number from 1 to 65535, found a table" + env},
        {"", "OSTREL_SERVER_PORT={a = 1}",
         "server_port: expected a whole number from 1 to 65535, found a table" + env},
        // A TOML date or time is no text and no number.
        {"logs_dir_location = 2024-01-01\n", "",
         "logs_dir_location: expected text, found the date or time 2024-01-01" + toml},
        {"log_level = 07:32:00\n", "",
         "log_level: expected text, found the date or time 07:32:00" + toml},
        {"location_base_path = 1979-05-27T07:32:00Z\n", "",
         "location_base_path: expected text or null, found the date or time "
         "1979-05-27T07:32:00Z" +
             toml},
        {"server_port = 2024-01-01\n", "",
         "server_port: expected a whole number from 1 to 65535, found the date or time "
         "2024-01-01" +
             toml},
        // The system would read a path only up to the NUL.
        {"logs_dir_location = \"logs\\u0000/elsewhere\"\n", "",
         "logs_dir_location: expected a path, found text holding a NUL character" + toml},
        {"desktop_state_file_location = \"a\\u0000b\"\n", "",
         "desktop_state_file_location: expected a path, found text holding a NUL character" + toml},
        {"location_base_path = \"/tmp\\u0000/x\"\n", "",
         "location_base_path: expected a path, found text holding a NUL character" + toml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + c.variable);
        std::error_code ec;
        // The file is removed before each case so that cases without a file see none; the error
        // code absorbs a file that is already gone.
        fs::remove(toml_name, ec);
        if (!c.file.empty()) {
            root.write("App.toml", c.file);
        }
        std::vector<std::string> environment;
        if (!c.variable.empty()) {
            environment.push_back(c.variable);
        }
        const auto result = load(inputs(root.path(), environment, {}));
        // ASSERT stops the loop at the first case that loads when it should fail.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(c.error, result.error().text);
    }
}

TEST(Config, UnreadableOrInvalidFileFails) {
    TempDir root;
    root.write("App.toml", "server_port = = 1\n");
    const auto result = load(inputs(root.folder("below"), {}, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr((root.path() / "App.toml").string()));
    EXPECT_THAT(result.error().text, HasSubstr("line 1"));
}

TEST(Config, UnknownKeysAndDefaultTableIgnored) {
    TempDir root;
    // Unknown keys, a key in the wrong letter case, a date value and the whole [default] table are
    // all ignored, not failed.
    root.write("App.toml", R"(other = 1
Server_Port = "ignored: keys are matched exactly"
when = 2024-01-01
[default]
server_port = 1
log_level = 7
at = 07:00:00
)");
    // Even the [default] table's port of 1 is not applied.
    EXPECT_EQ(Config{}, loaded(root.path(), {"OSTREL_NESTED.KEY=1", "OSTREL_ANOTHER=[1, 2]"}));
}

// Typing errors are still ignored, but named: once per file and once for the environment, each
// name as written; OSTREL_HTTP_* belongs to the HTTP layer, which names its own.
TEST(Config, UnknownKeysAndVariablesAreNamed) {
    TempDir root;
    // One misspelt key and a [server] table, both unknown.
    const auto file = root.write("App.toml", "server_prot = 1\nlog_level = \"info\"\n"
                                             "[server]\nport = 2\n");
    const std::vector<std::string> environment = {"OSTREL_SERVR_PORT=1", "ostrel_log_level=warn",
                                                  "OSTREL_HTTP_PROT=1", "OSTREL_HTTP_PORT=9"};
    const auto result = load(inputs(root.path(), environment, {}));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ("warn", result->config.log_level);
    // Exactly two warnings: one for the file, and one for the environment naming the misspelt
    // OSTREL_ variable.
    ASSERT_EQ(2u, result->warnings.size());
    EXPECT_EQ("settings file " + file.string() +
                  ": unknown settings \"server\", \"server_prot\" are ignored (the settings: "
                  "log_level, logs_dir_location, desktop_state_file_location, location_base_path, "
                  "server_port, allowed_origins)",
              result->warnings[0]);
    // OSTREL_HTTP_PROT draws no warning here, since the HTTP layer names its own. The lowercase
    // ostrel_log_level still applies, giving "warn".
    EXPECT_THAT(result->warnings[1],
                HasSubstr("environment: unknown variable \"OSTREL_SERVR_PORT\" is ignored ("));

    fs::remove(file);
    // Without a file and with only known names, including an OSTREL_HTTP_ one, there are no
    // warnings.
    const std::vector<std::string> known = {"OSTREL_SERVER_PORT=1", "OSTREL_HTTP_PORT=2"};
    const auto none = load(inputs(root.folder("clean"), known, {}));
    ASSERT_TRUE(none.ok()) << none.error().text;
    EXPECT_TRUE(none->warnings.empty());
}

TEST(Config, FileOthersMayWriteIsNamedAndPassedOver) {
    TempDir root;
    root.write("App.toml", "server_port = 8080\n");
    const auto writable = root.write("work/App.toml", "server_port = 1\nlog_level = \"off\"\n");
    // Mode 0666 lets group and others write the file, so it is passed over with a warning that
    // suggests "chmod go-w".
    fs::permissions(writable, fs::perms(0666));
    const auto result = load(inputs(root.folder("work"), std::vector<std::string>{}, {}));
    ASSERT_TRUE(result.ok()) << result.error().text;
    // The search went on upwards: the user's own file further up still counts.
    EXPECT_EQ(8080, result->config.server_port);
    EXPECT_EQ("info", result->config.log_level);
    ASSERT_EQ(1u, result->warnings.size());
    EXPECT_THAT(result->warnings[0],
                HasSubstr("settings file " + writable.string() + " is not used: "));
    EXPECT_THAT(result->warnings[0], HasSubstr("chmod go-w"));
}

// The user's own App.toml counts whatever the working folder, unless the search upwards finds
// one; it is judged by the same rule, and the file obeyed is named.
TEST(Config, UsersOwnFileWhenTheSearchFindsNone) {
    TempDir root;
    const auto own = root.write("user/App.toml", "server_port = 7000\n");
    const auto work = root.folder("work");
    const auto user = root.path() / "user";
    struct Case {
        const char* name;
        fs::path working_directory;
        const char* above; // App.toml in the working folder; nullptr: none
        fs::perms own_mode;
        std::uint16_t port;
        bool own_obeyed;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"nothing above", work, nullptr, fs::perms(0644), 7000, true, 0},
        {"no working folder", "", nullptr, fs::perms(0644), 7000, true, 0},
        {"a file above wins", work, "server_port = 8000\n", fs::perms(0644), 8000, false, 0},
        {"others may write the user's", work, nullptr, fs::perms(0666), 42950, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The working folder's file and the user file's mode are reset on each pass, because the
        // cases change both.
        fs::remove(work / "App.toml", ignored);
        if (c.above)
            root.write("work/App.toml", c.above);
        fs::permissions(own, c.own_mode);
        const auto result = load(inputs(c.working_directory, {}, user));
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(c.port, result->config.server_port);
        EXPECT_EQ(c.warnings, result->warnings.size());
        // `file` names whichever App.toml was obeyed, if any.
        if (c.own_obeyed)
            EXPECT_EQ(own, result->file);
        else if (c.above)
            EXPECT_EQ(work / "App.toml", result->file);
        else
            EXPECT_EQ(std::nullopt, result->file);
    }
}

TEST(Config, AllowedOriginsAreValidatedAndWrittenAsBrowsersSendThem) {
    TempDir root;
    // The scheme and host are lowercased and the default https port 443 is dropped, while the
    // explicit port 8000 is kept.
    const auto file = root.write(
        "App.toml", "allowed_origins = [\"HTTPS://App.Example:443\", \"http://localhost:8000\"]\n");
    const auto from_file = loaded(root.path(), {});
    EXPECT_EQ((std::vector<std::string>{"https://app.example", "http://localhost:8000"}),
              from_file.allowed_origins);
    // An empty list is a set value, so `value_or` returns it rather than the "unset" marker.
    EXPECT_EQ(std::vector<std::string>{},
              loaded(root.path(), {"OSTREL_ALLOWED_ORIGINS=[]"})
                  .allowed_origins.value_or(std::vector{std::string("unset")}));
    EXPECT_EQ(
        std::vector<std::string>{"https://b.example"},
        loaded(root.path(), {"OSTREL_ALLOWED_ORIGINS=[\"https://b.example\"]"}).allowed_origins);
    // With the file gone and no variable, the setting returns to unset.
    fs::remove(file);
    EXPECT_EQ(std::nullopt, loaded(root.path(), {}).allowed_origins);

    const std::string env = " (environment variables OSTREL_*)";
    struct Case {
        std::string variable;
        std::string error;
    };
    // Bare text, a number in the list, an origin with a trailing path, and "null" each fail.
    const Case cases[] = {
        {"OSTREL_ALLOWED_ORIGINS=https://a.example",
         "allowed_origins: expected a list of texts, found text \"https://a.example\"" + env},
        {"OSTREL_ALLOWED_ORIGINS=[1]", "allowed_origins: expected a list of texts"},
        {"OSTREL_ALLOWED_ORIGINS=[\"https://a.example/\"]",
         "allowed_origins: \"https://a.example/\" is not an origin (scheme://host or "
         "scheme://host:port): an origin ends after the host and port, without a path, query or "
         "fragment" +
             env},
        {"OSTREL_ALLOWED_ORIGINS=[\"https://a.example\", \"null\"]",
         "allowed_origins: \"null\" is not an origin"},
    };
    // Matched as a substring because some expected texts leave out the layer suffix.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const auto result = load(inputs(root.path(), std::vector{c.variable}, {}));
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error().text, HasSubstr(c.error));
    }
}

} // namespace
} // namespace ostrel::agent
