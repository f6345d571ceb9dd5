#include "platform/desktop_notification.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.hpp"

#include <signal.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts from outside (a path in a settings error, say) reach the helper as one argument each, and
// can neither end an AppleScript string nor become markup or an option.
TEST(DesktopNotification, TextsStayTextForEveryHelper) {
    struct Case {
        std::string message;
        std::string body;   // notify-send's last argument
        std::string script; // osascript's script
    };
    const Case cases[] = {
        {"plain", "plain", R"(display notification "plain" with title "T")"},
        {"a \"quoted\" \\ path", "a \"quoted\" \\\\ path",
         R"(display notification "a \"quoted\" \\\\ path" with title "T")"},
        {"\" & do shell script \"x", "\" &amp; do shell script \"x",
         R"(display notification "\" & do shell script \"x" with title "T")"},
        {"<b>bold</b> & <a href='x'>", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href='x'&gt;",
         R"(display notification "<b>bold</b> & <a href='x'>" with title "T")"},
        {"two\nlines\x1b[2J", "two\\nlines\\u{1b}[2J",
         R"(display notification "two\\nlines\\u{1b}[2J" with title "T")"},
        {std::string("nul\0here", 8), "nul\\0here",
         R"(display notification "nul\\0here" with title "T")"},
        {"--version", "--version", R"(display notification "--version" with title "T")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const NotifierCommand on_linux = notify_send_command("T", c.message);
        EXPECT_EQ(on_linux.program, "notify-send");
        EXPECT_EQ(on_linux.arguments,
                  (std::vector<std::string>{"--app-name=ostrel", "--", "T", c.body}));
        const NotifierCommand on_macos = apple_script_notification_command("T", c.message);
        EXPECT_EQ(on_macos.program, "osascript");
        EXPECT_EQ(on_macos.arguments, (std::vector<std::string>{"-e", c.script}));
    }
    EXPECT_EQ(apple_script_notification_command("a\"b", "m").arguments[1],
              R"(display notification "m" with title "a\"b")");
}

// The platform's helper, faked first on PATH: what it ran, and how a missing, failing or hung
// helper comes back, never later than the limit allows.
class ShowNotification : public ::testing::Test {
protected:
    void install(const std::string& ending) {
        test_support::write_script(dir_.path(), program_,
                                   "printf '%s\\0' \"$@\" > '" + record_.string() + "'\n" + ending);
    }

    test_support::TempDir dir_;
    std::string program_ = desktop_notification_command("t", "m").program;
    fs::path record_ = dir_.path() / "arguments";
    test_support::ScopedEnv path_{"PATH", dir_.path().string()};
};

TEST_F(ShowNotification, RunsThePlatformsHelper) {
    install("exit 0");
    const Result<void> shown = show_desktop_notification("title", "message", 10s);
    ASSERT_TRUE(shown) << shown.error().text;
    EXPECT_EQ(test_support::split_at_nul(test_support::read_file(record_)),
              desktop_notification_command("title", "message").arguments);
}

TEST_F(ShowNotification, FailuresComeBackAsErrors) {
    install("exit 3");
    const Result<void> failed = show_desktop_notification("t", "m", 10s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "it ended with exit status 3");

    fs::remove(dir_.path() / program_);
    const Result<void> missing = show_desktop_notification("t", "m", 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, test_support::system_error_text(ENOENT));
}

TEST_F(ShowNotification, HungHelperIsKilledAtTheLimit) {
    const fs::path pid_file = dir_.path() / "pid";
    install("echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 100");
    const auto started = std::chrono::steady_clock::now();
    const Result<void> hung = show_desktop_notification("t", "m", 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text, "no answer within 300 ms");
    const pid_t pid = std::stoi(test_support::read_file(pid_file));
    // Killed and reaped: no such process is left, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace ostrel::platform
