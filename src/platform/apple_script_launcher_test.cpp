#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/login_launcher.hpp"
#include "test_support.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

const std::string script_start = "tell application \"System Events\" to ";

/// A fake osascript first on PATH: records its arguments, prints a chosen output, ends as told.
class AppleScriptLauncher : public ::testing::Test {
protected:
    AppleScriptLauncher() { answer("", "exit 0"); }

    void answer(const std::string& output, const std::string& ending) {
        test_support::write_file(output_, output);
        test_support::write_script(dir_.path(), "osascript",
                                   "printf '%s\\0' \"$@\" > '" + record_.string() + "'\n" +
                                       "cat '" + output_.string() + "'\n" + ending);
    }

    std::vector<std::string> recorded_arguments() const {
        return test_support::split_at_nul(test_support::read_file(record_));
    }

    test_support::TempDir dir_;
    fs::path record_ = dir_.path() / "arguments";
    fs::path output_ = dir_.path() / "output";
    test_support::ScopedEnv path_{"PATH", test_support::path_with_first(dir_.path())};
    std::unique_ptr<LoginItemLauncher> launcher_ = make_apple_script_launcher();
};

TEST_F(AppleScriptLauncher, SendsTheExactScripts) {
    const LoginItem visible{
        "TorvaneEuropeOstrel", "/Applications/TorvaneEuropeOstrel.app", {}, false};
    ASSERT_TRUE(run_to_end(launcher_->add(visible)));
    EXPECT_EQ(recorded_arguments(),
              (std::vector<std::string>{
                  "-e", script_start + "make login item at end with properties "
                                       "{name:\"TorvaneEuropeOstrel\",path:\"/Applications/"
                                       "TorvaneEuropeOstrel.app\",hidden:false}"}));

    LoginItem hidden = visible;
    hidden.hidden = true;
    ASSERT_TRUE(run_to_end(launcher_->add(hidden)));
    EXPECT_EQ(recorded_arguments().at(1), script_start +
                                              "make login item at end with properties "
                                              "{name:\"TorvaneEuropeOstrel\",path:\"/Applications/"
                                              "TorvaneEuropeOstrel.app\",hidden:true}");

    ASSERT_TRUE(run_to_end(launcher_->remove("TorvaneEuropeOstrel")));
    EXPECT_EQ(recorded_arguments(),
              (std::vector<std::string>{"-e", script_start +
                                                  "delete login item \"TorvaneEuropeOstrel\""}));

    ASSERT_TRUE(run_to_end(launcher_->exists("TorvaneEuropeOstrel")));
    EXPECT_EQ(recorded_arguments(),
              (std::vector<std::string>{"-e", script_start + "get the name of every login item"}));
}

TEST_F(AppleScriptLauncher, EscapesQuotesAndBackslashesInStrings) {
    const LoginItem item{"a\"b\\c", "/x/\"y\"\\z", {}, false};
    ASSERT_TRUE(run_to_end(launcher_->add(item)));
    EXPECT_EQ(recorded_arguments().at(1),
              script_start + R"(make login item at end with properties )" +
                  R"({name:"a\"b\\c",path:"/x/\"y\"\\z",hidden:false})");

    ASSERT_TRUE(run_to_end(launcher_->remove("say \"hi\" \\")));
    EXPECT_EQ(recorded_arguments().at(1), script_start + R"(delete login item "say \"hi\" \\")");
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
        answer(c.output, c.ending);
        Result<bool> found = run_to_end(launcher_->exists("TorvaneEuropeOstrel"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(*found, c.expected);
    }
}

TEST_F(AppleScriptLauncher, AddAndRemoveReportUnsuccessfulScripts) {
    struct Case {
        std::string ending;
        std::string text;
    };
    const Case cases[] = {
        {"exit 1", "failed to execute apple script with status 1"},
        {"exit 2", "failed to execute apple script with status 2"},
        {"kill -TERM $$", "failed to execute apple script with status 1"},
    };
    const LoginItem item{"TorvaneEuropeOstrel", "/Applications/TorvaneEuropeOstrel.app", {}, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        answer("", c.ending);
        Result<void> added = run_to_end(launcher_->add(item));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text, c.text);
        Result<void> removed = run_to_end(launcher_->remove("TorvaneEuropeOstrel"));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text, c.text);
    }
}

TEST_F(AppleScriptLauncher, MissingOsascriptIsAnErrorEverywhere) {
    test_support::ScopedEnv only_empty_folder("PATH", (dir_.path() / "empty").string());
    const std::string text = "No such file or directory (os error 2)";
    Result<void> added = run_to_end(launcher_->add({"N", "/p", {}, false}));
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
