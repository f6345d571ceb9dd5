/*
 * GoogleTest cases pin the command line's behaviour: `parse` deciding on every argument, the
 * escaping in the rejection message, the version line, and the help text. The help checks build
 * their expectations from `Config` defaults and `endpoint_table`, so a changed default or a new
 * endpoint is matched automatically. The 80-column check covers every line the help prints.
 */
#include "agent/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "agent/routes.hpp"
#include "base/test_support.hpp"
#include "platform/app_context.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::agent::command_line {
namespace {

TEST(Usage, ParseDecidesOnTheWholeCommandLine) {
    // `rejected` is expected to be empty for every action but `reject`.
    struct Case {
        std::vector<std::string_view> arguments;
        Action action;
        const char* rejected;
    };
    const Case cases[] = {
        {{}, Action::run, ""},
        {{"-psn_0_1234567"}, Action::run, ""},
        {{"-psn_"}, Action::run, ""},
        {{"--help"}, Action::help, ""},
        {{"-h"}, Action::help, ""},
        {{"--version"}, Action::version, ""},
        {{"-psn_0_99", "--version"}, Action::version, ""},
        // The first of two understood options wins.
        {{"--version", "--help"}, Action::version, ""},
        {{"--help", "--version"}, Action::help, ""},
        // One argument that is not understood rejects everything, even after --help.
        {{"-h", "bogus"}, Action::reject, "bogus"},
        {{"bogus", "--help"}, Action::reject, "bogus"},
        {{"--help=yes"}, Action::reject, "--help=yes"},
        {{"--HELP"}, Action::reject, "--HELP"},
        {{"-v"}, Action::reject, "-v"},
        {{"--"}, Action::reject, "--"},
        {{""}, Action::reject, ""},
        {{"-psn"}, Action::reject, "-psn"},
        {{"x-psn_1"}, Action::reject, "x-psn_1"},
    };
    for (const Case& c : cases) {
        // Arguments are joined with "|" in the trace so that an empty argument still shows.
        std::string joined;
        for (const auto argument : c.arguments)
            joined += std::string(argument) + "|";
        SCOPED_TRACE(joined);
        const CommandLine line = parse(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.rejected, c.rejected);
    }
}

TEST(Usage, RejectionNamesTheArgumentOnOneLineAndPointsToHelp) {
    struct Case {
        std::string argument;
        const char* first_line;
    };
    const Case cases[] = {
        {"bogus", R"(ostrel: unknown argument "bogus")"},
        // Control characters and quotes cannot break the line or forge another one.
        {"a\nb\r\x1b[2J", R"(ostrel: unknown argument "a\nb\r\u{1b}[2J")"},
        {"say \"hi\"", R"(ostrel: unknown argument "say \"hi\"")"},
        {std::string("nul\0in", 6), R"(ostrel: unknown argument "nul\0in")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        EXPECT_EQ(rejection_text(c.argument),
                  std::string(c.first_line) + "\nTry 'ostrel --help'.\n");
    }
}

TEST(Usage, VersionIsTheBuildsVersion) {
    // The version comes from the compiled app context, so this holds only while the command name
    // is the one spelled here.
    EXPECT_EQ(version_text(), "ostrel " + *platform::compiled_app_context().version + "\n");
}

TEST(Usage, HelpNamesEverySettingWithItsDefaultAndEveryRoute) {
    const std::string help = help_text();
    const Config defaults;
    // The key is padded to 29 columns, as in `setting_lines`, so each expected row is the key,
    // padding and default exactly.
    for (const std::string& expected : {
             "log_level                    " + defaults.log_level,
             "logs_dir_location            " + defaults.logs_dir_location,
             "desktop_state_file_location  " + defaults.desktop_state_file_location,
             std::string("location_base_path           (unset)"),
             "server_port                  " + std::to_string(defaults.server_port),
             std::string("OSTREL_<NAME>"),
             std::string("App.toml"),
             std::string("Http.toml"),
             std::string("TorvaneEuropeOstrel.log"),
             std::string("standard output"),
         }) {
        SCOPED_TRACE(expected);
        EXPECT_NE(help.find(expected), std::string::npos);
    }

    // Every endpoint the service routes, with the query it reads and its JSON answers, and every
    // status besides 200.
    for (const Endpoint& endpoint : endpoint_table()) {
        SCOPED_TRACE(endpoint.path);
        // The trailing space holds only if the head shares its line with the summary. That needs
        // two spaces plus path and query within 28 characters, so path plus query may be at most
        // 26.
        EXPECT_NE(
            help.find("\n  " + std::string(endpoint.path) + std::string(endpoint.query) + " "),
            std::string::npos);
        // Each summary starts like a JSON object, the answer the endpoint gives.
        EXPECT_TRUE(endpoint.summary.starts_with("{\"")) << endpoint.summary;
    }
    // Spaces on both sides keep a status from matching inside a port or other number.
    for (const char* status : {" 403 ", " 400 ", " 404 ", " 500 "})
        EXPECT_NE(help.find(status), std::string::npos) << status;
}

// A desktop user's settings file is named first, as it is for this user.
TEST(Usage, HelpNamesThisUsersSettingsFile) {
    // With XDG_CONFIG_HOME removed, the user settings folder is derived from HOME alone.
    test_support::ScopedEnv home("HOME", "/home/someone");
    test_support::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
    const auto folder =
        platform::user_settings_folder(platform::compiled_app_context().product_name);
    ASSERT_TRUE(folder.ok()) << folder.error().text;
    const std::string help = help_text();
    // The path must stand on its own indented line and come before the settings table, which
    // starts at "log_level".
    const std::size_t named = help.find("\n  " + (*folder / "App.toml").string() + "\n");
    EXPECT_NE(named, std::string::npos);
    EXPECT_LT(named, help.find("log_level"));

    // With HOME unset, the folder lookup fails, and a fresh help text must show "(none: " with the
    // reason.
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_NE(help_text().find("\n  (none: "), std::string::npos);
}

TEST(Usage, HelpFitsAnEightyColumnTerminal) {
    const std::string help = help_text();
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    std::size_t start = 0;
    // Each line runs from `start` to the next newline. Because the help ends with a newline,
    // `start` lands exactly on the size after the last line.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 80u);
        start = end + 1;
    }
}

} // namespace
} // namespace ostrel::agent::command_line
