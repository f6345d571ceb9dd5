#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_test_support.hpp"
#include "base/test_support.hpp"
#include "platform/login_launcher.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

const std::string script_start = "tell application \"System Events\" to ";

const std::string app_path = "/Applications/TorvaneEuropeOstrel.app";
const LoginItem app_item{"TorvaneEuropeOstrel", app_path, {}, false};
const std::string list_paths =
    script_start + "get the path of every login item whose name is \"TorvaneEuropeOstrel\"";
const std::string delete_all =
    script_start + "delete every login item whose name is \"TorvaneEuropeOstrel\"";
const std::string make_item = script_start + "make login item at end with properties "
                                             "{name:\"TorvaneEuropeOstrel\",path:\"/Applications/"
                                             "TorvaneEuropeOstrel.app\",hidden:false}";

/// A fake osascript first on PATH, standing in for System Events: records every call and answers
/// each kind of script (listing paths, listing names, deleting, making) as the test says.
class AppleScriptLauncher : public ::testing::Test {
protected:
    AppleScriptLauncher() {
        test_support::write_script(dir_.path(), "osascript",
                                   "here='" + dir_.path().string() + "'\n" + R"(
printf '%s\0' "$#" "$@" >> "$here/calls"
case "$2" in
*"get the path of every login item"*) kind=paths ;;
*"get the name of every login item"*) kind=names ;;
*"delete "*) kind=delete ;;
*) kind=make ;;
esac
cat "$here/$kind.output" 2>/dev/null
if [ -e "$here/$kind.ending" ]; then . "$here/$kind.ending"; fi
exit 0)");
    }

    /// What the script of `kind` prints, and how it ends ("exit 0", "kill -TERM $$", ...).
    void answer(const std::string& kind, const std::string& output,
                const std::string& ending = "exit 0") {
        test_support::write_file(dir_.path() / (kind + ".output"), output);
        test_support::write_file(dir_.path() / (kind + ".ending"), ending + "\n");
    }

    /// The scripts run since the last call, each after checking it came as "-e <script>".
    std::vector<std::string> scripts() {
        std::vector<std::string> fields =
            test_support::split_at_nul(test_support::read_file(calls_));
        fs::remove(calls_);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < fields.size();) {
            const std::size_t count = std::stoul(fields.at(i));
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(fields.at(i + 1), "-e");
            found.push_back(fields.at(i + 2));
            i += 1 + count;
        }
        return found;
    }

    test_support::TempDir dir_;
    fs::path calls_ = dir_.path() / "calls";
    test_support::ScopedEnv path_{"PATH", test_support::path_with_first(dir_.path())};
    std::unique_ptr<LoginItemLauncher> launcher_ = make_apple_script_launcher();
};

TEST_F(AppleScriptLauncher, SendsTheExactScripts) {
    ASSERT_TRUE(run_to_end(launcher_->ensure(app_item)));
    EXPECT_EQ(scripts(), (std::vector<std::string>{list_paths, make_item}));

    LoginItem hidden = app_item;
    hidden.hidden = true;
    ASSERT_TRUE(run_to_end(launcher_->ensure(hidden)));
    EXPECT_EQ(scripts().at(1), script_start + "make login item at end with properties "
                                              "{name:\"TorvaneEuropeOstrel\",path:\"/Applications/"
                                              "TorvaneEuropeOstrel.app\",hidden:true}");

    ASSERT_TRUE(run_to_end(launcher_->remove("TorvaneEuropeOstrel")));
    EXPECT_EQ(scripts(), std::vector<std::string>{delete_all});

    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    EXPECT_EQ(scripts(),
              std::vector<std::string>{script_start + "get the name of every login item"});
}

// However often the agent starts, one item of its name opens it.
TEST_F(AppleScriptLauncher, EnsureKeepsExactlyOneItemOpeningThisApp) {
    struct Case {
        std::string listed; // what System Events answers for the paths of the items of the name
        std::vector<std::string> scripts;
    };
    const Case cases[] = {
        {"", {list_paths, make_item}},
        {" \n", {list_paths, make_item}},
        {app_path + "\n", {list_paths}},
        {app_path, {list_paths}},
        {app_path + "/\n", {list_paths}},
        {"/Users/me/Downloads/TorvaneEuropeOstrel.app\n", {list_paths, delete_all, make_item}},
        {app_path + ", " + app_path + "\n", {list_paths, delete_all, make_item}},
        {app_path + ", /Users/me/TorvaneEuropeOstrel.app\n", {list_paths, delete_all, make_item}},
        {app_path + "/Contents\n", {list_paths, delete_all, make_item}},
        {"/Applications/torvaneeuropeostrel.app\n", {list_paths, delete_all, make_item}},
        {"/\n", {list_paths, delete_all, make_item}},
        {"\xff\n",
         {list_paths, delete_all, make_item}}, // not UTF-8: some item, not known to be ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.listed << '"');
        answer("paths", c.listed);
        Result<void> ensured = run_to_end(launcher_->ensure(app_item));
        ASSERT_TRUE(ensured) << ensured.error().text;
        EXPECT_EQ(scripts(), c.scripts);
    }
}

TEST_F(AppleScriptLauncher, EnsureStopsAtTheFirstFailingScript) {
    struct Case {
        std::string kind;
        std::string listed;
        std::string ending;
        std::string text;
        std::vector<std::string> scripts;
    };
    const std::string other = "/Users/me/TorvaneEuropeOstrel.app";
    const Case cases[] = {
        {"paths", "", "exit 1", "failed to execute apple script with status 1", {list_paths}},
        {"paths", app_path, "exit 1", "failed to execute apple script with status 1", {list_paths}},
        {"paths",
         "",
         "kill -TERM $$",
         "failed to execute apple script with status 1",
         {list_paths}},
        {"delete",
         other,
         "exit 2",
         "failed to execute apple script with status 2",
         {list_paths, delete_all}},
        {"make",
         other,
         "exit 3",
         "failed to execute apple script with status 3",
         {list_paths, delete_all, make_item}},
        {"make",
         "",
         "exit 1",
         "failed to execute apple script with status 1",
         {list_paths, make_item}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.ending + " listing \"" + c.listed + "\"");
        for (const std::string kind : {"paths", "delete", "make"})
            answer(kind, kind == "paths" ? c.listed : "", kind == c.kind ? c.ending : "exit 0");
        Result<void> ensured = run_to_end(launcher_->ensure(app_item));
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error().text, c.text);
        EXPECT_EQ(scripts(), c.scripts);
    }
}

TEST_F(AppleScriptLauncher, EscapesQuotesAndBackslashesInStrings) {
    const LoginItem item{"a\"b\\c", "/x/\"y\"\\z", {}, false};
    answer("paths", "/elsewhere");
    ASSERT_TRUE(run_to_end(launcher_->ensure(item)));
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{
                  script_start + R"(get the path of every login item whose name is "a\"b\\c")",
                  script_start + R"(delete every login item whose name is "a\"b\\c")",
                  script_start + R"(make login item at end with properties )" +
                      R"({name:"a\"b\\c",path:"/x/\"y\"\\z",hidden:false})"}));

    // The path compared with the listing is the raw one, not the escaped one.
    answer("paths", item.path);
    ASSERT_TRUE(run_to_end(launcher_->ensure(item)));
    EXPECT_EQ(scripts().size(), 1u);

    ASSERT_TRUE(run_to_end(launcher_->remove("say \"hi\" \\")));
    EXPECT_EQ(scripts().at(0),
              script_start + R"(delete every login item whose name is "say \"hi\" \\")");
}

TEST_F(AppleScriptLauncher, ExistsReadsTheListOfNames) {
    struct Case {
        std::string output;
        std::string ending;
        bool expected;
    };
    const Case cases[] = {
        {"Mail, TorvaneEuropeOstrel\n", "exit 0", true},
        {"TorvaneEuropeOstrel", "exit 0", true},
        {"Mail,TorvaneEuropeOstrel,Notes", "exit 0", true},
        {"\t\u00a0TorvaneEuropeOstrel\u3000\u2029\r\n", "exit 0", true},
        {"TorvaneEuropeOstrel2", "exit 0", false},
        {"", "exit 0", false},
        {"torvaneeuropeostrel", "exit 0", false},
        {"Torvane, EuropeOstrel", "exit 0", false},
        {"Mail, Torvane EuropeOstrel", "exit 0", false},
        {"\u200bTorvaneEuropeOstrel", "exit 0", false},       // zero-width space is no white space
        {"Mail, TorvaneEuropeOstrel, \xff", "exit 0", false}, // not UTF-8: read as empty
        {"Mail, TorvaneEuropeOstrel, \xc0\xaf", "exit 0", false}, // overlong form
        {"Mail, TorvaneEuropeOstrel\n", "exit 1", false},
        {"Mail, TorvaneEuropeOstrel\n", "kill -TERM $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.output << "\", " << c.ending);
        answer("names", c.output, c.ending);
        Result<bool> found = run_to_end(launcher_->exists("TorvaneEuropeOstrel"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(*found, c.expected);
    }
}

// osascript's error line for an AppleScript error `number`, and its exit.
std::string script_error(const std::string& text, const std::string& number) {
    return "echo '0:62: execution error: " + text + " (" + number + ")' >&2; exit 1";
}

const std::string cannot_get = script_error(
    "System Events got an error: Can’t get login item \"TorvaneEuropeOstrel\".", "-1728");
const std::string not_authorized =
    script_error("Not authorized to send Apple events to System Events.", "-1743");

// No item of the name left is what removing asks for, however System Events says there was none.
TEST_F(AppleScriptLauncher, RemoveSucceedsWhenNoItemIsLeft) {
    struct Case {
        std::string ending;
        std::string text; // empty: removed
    };
    const Case cases[] = {
        {"exit 0", ""},
        {cannot_get, ""},
        {"echo 'Can’t get login item. (-1728)' >&2; exit 1", ""},
        {"exit 1", "failed to execute apple script with status 1"},
        {"exit 2", "failed to execute apple script with status 2"},
        {"kill -TERM $$", "failed to execute apple script with status 1"},
        {not_authorized, "failed to execute apple script with status 1"},
        // Only a number that ends osascript's error line counts.
        {"echo 'error (-1728) while deleting' >&2; exit 1",
         "failed to execute apple script with status 1"},
        {"echo 'error (-17280)' >&2; exit 1", "failed to execute apple script with status 1"},
        {"echo 'error (-1728x)' >&2; exit 1", "failed to execute apple script with status 1"},
        {"echo 'error (-1728)' >&2; echo 'then (-1)' >&2; exit 1",
         "failed to execute apple script with status 1"},
        {"echo 'error (-1728)'; exit 1", "failed to execute apple script with status 1"},
        // Bytes that are not UTF-8, a lead byte cut off at the end among them.
        {"printf 'x\\377 (-1728)\\r\\n' >&2; exit 1", ""},
        {"printf '(-1728)\\360' >&2; exit 1", "failed to execute apple script with status 1"},
        {"printf '\\360' >&2; exit 1", "failed to execute apple script with status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        answer("delete", "", c.ending);
        Result<void> removed = run_to_end(launcher_->remove("TorvaneEuropeOstrel"));
        if (c.text.empty()) {
            EXPECT_TRUE(removed) << removed.error().text;
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().text, c.text);
        }
        EXPECT_EQ(scripts(), std::vector<std::string>{delete_all});
    }
}

// Without the Automation permission every script fails; the answers stay what they are, and one
// record says what to allow, again only once a script has got through in between.
TEST_F(AppleScriptLauncher, DeniedAutomationIsExplainedOnceUntilAScriptGetsThrough) {
    test_support::RecordingLogger& logger = test_support::RecordingLogger::install();
    const std::string explanation =
        "ERROR|app|System Events refused to run a login-item script: this application may not "
        "control it (error -1743). Allow it in System Settings › Privacy & Security › "
        "Automation: turn on System Events under TorvaneEuropeOstrel (on macOS 11 and 12: System "
        "Preferences › Security & Privacy › Privacy › Automation)";
    for (const std::string kind : {"paths", "names", "delete", "make"})
        answer(kind, "", not_authorized);

    for (int call = 0; call < 3; ++call) {
        Result<bool> found = run_to_end(launcher_->exists("TorvaneEuropeOstrel"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_FALSE(*found);
    }
    Result<void> added = run_to_end(launcher_->ensure(app_item));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, "failed to execute apple script with status 1");
    Result<void> removed = run_to_end(launcher_->remove("TorvaneEuropeOstrel"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(logger.lines(), std::vector<std::string>{explanation});

    // Other failures neither explain nor reset; a script that gets through does reset.
    answer("names", "", "exit 1");
    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    answer("names", "", not_authorized);
    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    EXPECT_EQ(logger.lines().size(), 1u);
    answer("names", "TorvaneEuropeOstrel\n");
    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    answer("names", "", not_authorized);
    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    EXPECT_EQ(logger.lines(), (std::vector<std::string>{explanation, explanation}));
}

// System Events not running yet, gone meanwhile, or slow to answer while macOS asks the user:
// such a script is run once more, and only once; other failures are answers at once.
TEST_F(AppleScriptLauncher, ErrorsThatPassOnTheirOwnAreTriedOnceMore) {
    const auto once = [](const std::string& failure) {
        return "if [ ! -e \"$here/failed-once\" ]; then touch \"$here/failed-once\"; " + failure +
               "; fi";
    };
    const std::string not_running =
        script_error("System Events got an error: Application isn’t running.", "-600");
    const std::string connection_invalid =
        script_error("System Events got an error: Connection is invalid.", "-609");
    const std::string timed_out =
        script_error("System Events got an error: AppleEvent timed out.", "-1712");
    struct Case {
        std::string ending;
        bool found;
        std::size_t runs;
    };
    const Case cases[] = {
        {once(not_running), true, 2},
        {once(connection_invalid), true, 2},
        {once(timed_out), true, 2},
        {not_running, false, 2},
        {timed_out, false, 2},
        {once(not_authorized), false, 1},
        {once(cannot_get), false, 1},
        {once("exit 1"), false, 1},
        {once("kill -TERM $$"), false, 1},
        {"exit 0", true, 1},
    };
    const auto launcher = make_apple_script_launcher(std::chrono::milliseconds(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        fs::remove(dir_.path() / "failed-once");
        answer("names", "TorvaneEuropeOstrel\n", c.ending);
        Result<bool> found = run_to_end(launcher->exists("TorvaneEuropeOstrel"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(*found, c.found);
        EXPECT_EQ(scripts().size(), c.runs);
    }

    // Each script of a change is tried on its own: here the making of the item.
    fs::remove(dir_.path() / "failed-once");
    answer("paths", "");
    answer("make", "", once(not_running));
    ASSERT_TRUE(run_to_end(launcher->ensure(app_item)));
    EXPECT_EQ(scripts(), (std::vector<std::string>{list_paths, make_item, make_item}));
}

TEST_F(AppleScriptLauncher, MissingOsascriptIsAnErrorEverywhere) {
    test_support::ScopedEnv only_empty_folder("PATH", (dir_.path() / "empty").string());
    const std::string text = test_support::system_error_text(ENOENT);
    Result<void> added = run_to_end(launcher_->ensure({"N", "/p", {}, false}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, text);
    Result<void> removed = run_to_end(launcher_->remove("N"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, text);
    Result<bool> found = run_to_end(launcher_->exists("N"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, text);
}

} // namespace
} // namespace ostrel::platform
