#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/login_launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

// The size of the entry written for the item {"Item", "/p"}.
constexpr std::size_t entry_size_for_p =
    std::string_view("[Desktop Entry]\nType=Application\nName=Item\nExec=\"/p\"\nTryExec=/p\n"
                     "X-GNOME-Autostart-enabled=true\n")
        .size();

class XdgAutostartLauncher : public ::testing::Test {
protected:
    std::string exec_line(const LoginItem& item) {
        Result<void> added = run_to_end(launcher_->ensure(item));
        if (!added)
            return "error: " + added.error().text;
        std::string text = test_support::read_file(dir_ / (item.name + ".desktop"));
        std::size_t start = text.find("\nExec=") + 1;
        return text.substr(start, text.find('\n', start) - start);
    }

    test_support::TempDir temp_;
    fs::path dir_ = temp_.path() / "config" / "autostart"; // not there yet
    std::unique_ptr<LoginItemLauncher> launcher_ = make_xdg_autostart_launcher(dir_);
};

TEST_F(XdgAutostartLauncher, WritesTheEntry) {
    ASSERT_TRUE(
        run_to_end(launcher_->ensure({"TorvaneEuropeOstrel", "/opt/ostrel/ostrel", {}, false})));
    const fs::path entry = dir_ / "TorvaneEuropeOstrel.desktop";
    EXPECT_EQ(test_support::read_file(entry), "[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=TorvaneEuropeOstrel\n"
                                              "Exec=\"/opt/ostrel/ostrel\"\n"
                                              "TryExec=/opt/ostrel/ostrel\n"
                                              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
    // Nothing else is left behind, such as the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // An entry that starts another program is replaced.
    ASSERT_TRUE(run_to_end(launcher_->ensure({"TorvaneEuropeOstrel", "/new/path", {}, false})));
    EXPECT_NE(test_support::read_file(entry).find("Exec=\"/new/path\"\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// An entry that already starts this program, and names it to TryExec, is kept as it is; anything
// else is replaced, so one entry of the name starts this program however often the agent
// registers, and an entry written before TryExec existed gets it.
TEST_F(XdgAutostartLauncher, EnsureKeepsAnEntryThatStartsThisProgram) {
    const std::string path = "/opt/my app/100%/ostrel";
    const std::string try_exec = "\nTryExec=/opt/my app/100%/ostrel\n";
    struct Case {
        std::string entry;
        bool kept;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"" + try_exec, true},
        {"[Desktop Entry]\nName=Other\nExec=\"/opt/my app/100%%/ostrel\" --flag\nX=1" + try_exec,
         true},
        // "\s" turns into a space before the arguments are split: two arguments.
        {"[Desktop Entry]\nExec = /opt/my\\sapp/100%%/ostrel" + try_exec, false},
        {"[Desktop Entry]\nExec = \"/opt/my app/100%%/ostrel\"" + try_exec, true},
        {"[Desktop Entry]\nExec=\"/opt/my\\sapp/100%%/ostrel\"\nHidden=false" + try_exec, true},
        {"# made by hand\n[Desktop Entry]\nExec=\"/opt/my app/100%%/\\\\ostrel\"" + try_exec,
         false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\nHidden=true" + try_exec, false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%/ostrel\"" + try_exec, true},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel2\"" + try_exec, false},
        {"[Desktop Entry]\nExec=/opt/my app/100%%/ostrel" + try_exec, false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel" + try_exec, false},
        {"[Desktop Entry]\nExec=" + try_exec, false},
        {"[Desktop Entry]\nName=x" + try_exec, false},
        {"[Other]\nExec=\"/opt/my app/100%%/ostrel\"" + try_exec, false},
        {"", false},
        // TryExec: written with the general string escapes, not quoted like Exec; missing, or
        // naming another program, the entry is written again.
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\nTryExec=/opt/my\\sapp/100%/ostrel\n",
         true},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\n", false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\nTryExec=\"/opt/my "
         "app/100%/ostrel\"\n",
         false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\nTryExec=/usr/bin/ostrel\n", false},
        {"[Desktop Entry]\nExec=\"/opt/my app/100%%/ostrel\"\n[Other]" + try_exec, false},
    };
    fs::create_directories(dir_);
    const fs::path entry = dir_ / "Item.desktop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        test_support::write_file(entry, c.entry);
        ASSERT_TRUE(run_to_end(launcher_->ensure({"Item", path, {}, false})));
        const std::string text = test_support::read_file(entry);
        if (c.kept) {
            EXPECT_EQ(text, c.entry);
        } else {
            EXPECT_NE(text.find("\nExec=\"/opt/my app/100%%/ostrel\"" + try_exec),
                      std::string::npos)
                << text;
        }
        Result<bool> found = run_to_end(launcher_->exists("Item"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_TRUE(*found);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Whatever another program left at the entry's path, registering replaces it without waiting
// on it, and the state reads as an error, not as an entry.
TEST_F(XdgAutostartLauncher, EnsureReplacesWhatIsNoEntry) {
    fs::create_directories(dir_);
    const fs::path entry = dir_ / "Item.desktop";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string exists_error;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
         "not a regular file (a FIFO)"},
        {"huge",
         [&] {
             test_support::write_file(entry, "[Desktop Entry]\nExec=\"/p\"\n" +
                                                 std::string(100 * 1024, '#'));
         },
         "too large: 102426 bytes, at most 65536 are accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(entry);
        c.make();
        Result<bool> found = run_to_end(launcher_->exists("Item"));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text,
                  "cannot read autostart entry " + entry.string() + ": " + c.exists_error);
        ASSERT_TRUE(run_to_end(launcher_->ensure({"Item", "/p", {}, false})));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
        EXPECT_EQ(test_support::read_file(entry).size(), entry_size_for_p);
    }
}

TEST_F(XdgAutostartLauncher, QuotesTheExecLine) {
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/my app/ostrel", {}, R"(Exec="/opt/my app/ostrel")"},
        {"/opt/\"q\"/o", {}, R"(Exec="/opt/\\"q\\"/o")"},
        {"/opt/$HOME/o", {}, R"(Exec="/opt/\\$HOME/o")"},
        {"/opt/`id`/o", {}, R"(Exec="/opt/\\`id\\`/o")"},
        {"/opt/back\\slash", {}, R"(Exec="/opt/back\\\\slash")"},
        {"/opt/100%/o %u", {}, R"(Exec="/opt/100%%/o %%u")"},
        {"/opt/tab\there", {}, R"(Exec="/opt/tab\there")"},
        {"/opt/o", {"--flag", "two words", "$x"}, R"(Exec="/opt/o" "--flag" "two words" "\\$x")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exec_line({"Item", c.path, c.arguments, false}), c.exec);
    }
}

TEST_F(XdgAutostartLauncher, EscapesTheName) {
    ASSERT_TRUE(run_to_end(launcher_->ensure({"back\\slash", "/p", {}, false})));
    EXPECT_NE(test_support::read_file(dir_ / "back\\slash.desktop").find("\nName=back\\\\slash\n"),
              std::string::npos);
}

TEST_F(XdgAutostartLauncher, ExistsFollowsTheEntryAndHidden) {
    Result<bool> before = run_to_end(launcher_->exists("Item"));
    ASSERT_TRUE(before) << before.error().text;
    EXPECT_FALSE(*before);

    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nHidden = true\nExec=/x\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\n# Hidden=true\n", true},
        {"[Desktop Entry]\nExec=/x\n[Desktop Action x]\nHidden=true\n", true},
        // A key given twice takes its last value, across repeated groups too.
        {"[Desktop Entry]\nHidden=true\nHidden=false\n", true},
        {"[Desktop Entry]\nHidden=truee=x\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\n[Desktop Action x]\n[Desktop Entry]\nHidden=true\n",
         false},
        {"", true},
    };
    fs::create_directories(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::write_file(dir_ / "Item.desktop", c.text);
        Result<bool> found = run_to_end(launcher_->exists("Item"));
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(*found, c.expected);
    }
}

TEST_F(XdgAutostartLauncher, RemoveDeletesAndAcceptsAMissingEntry) {
    ASSERT_TRUE(run_to_end(launcher_->ensure({"Item", "/p", {}, false})));
    ASSERT_TRUE(run_to_end(launcher_->remove("Item")));
    EXPECT_FALSE(fs::exists(dir_ / "Item.desktop"));
    EXPECT_FALSE(*run_to_end(launcher_->exists("Item")));
    EXPECT_TRUE(run_to_end(launcher_->remove("Item")));
}

TEST_F(XdgAutostartLauncher, FailuresCarryTheReason) {
    // A file where the folder should be.
    test_support::write_file(temp_.path() / "blocker", "");
    auto blocked = make_xdg_autostart_launcher(temp_.path() / "blocker" / "autostart");
    Result<void> added = run_to_end(blocked->ensure({"Item", "/p", {}, false}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, "cannot create autostart folder " +
                                      (temp_.path() / "blocker" / "autostart").string() + ": " +
                                      test_support::system_error_text(ENOTDIR));

    // A folder where the entry should be.
    const fs::path entry = dir_ / "Item.desktop";
    fs::create_directories(entry);
    added = run_to_end(launcher_->ensure({"Item", "/p", {}, false}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, "cannot write autostart entry " + entry.string() + ": " +
                                      test_support::system_error_text(EISDIR));
    Result<bool> found = run_to_end(launcher_->exists("Item"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text,
              "cannot read autostart entry " + entry.string() + ": not a regular file (a folder)");
    Result<void> removed = run_to_end(launcher_->remove("Item"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, "cannot remove autostart entry " + entry.string() + ": " +
                                        test_support::system_error_text(EISDIR));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(XdgAutostartLauncher, EntryThatIsNoSmallRegularFileIsAFailureFoundAtOnce) {
    fs::create_directories(dir_);
    const fs::path entry = dir_ / "Item.desktop";
    ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0600));
    // The writer may find the reader gone; that must end its write, not the test.
    std::signal(SIGPIPE, SIG_IGN);
    // A writer that would feed a visible entry to a reader that waited for it.
    std::thread writer([&] {
        const int fd = ::open(entry.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "[Desktop Entry]\n", 16);
            ::close(fd);
        }
    });
    Result<bool> from_fifo = run_to_end(launcher_->exists("Item"));
    // Lets the writer's open return if the read above did not take the FIFO.
    const int release = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().text,
              "cannot read autostart entry " + entry.string() + ": not a regular file (a FIFO)");

    fs::remove(entry);
    test_support::write_file(entry, "[Desktop Entry]\n" + std::string(64 * 1024, '#'));
    Result<bool> large = run_to_end(launcher_->exists("Item"));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, "cannot read autostart entry " + entry.string() +
                                      ": too large: 65552 bytes, at most 65536 are accepted");

    // Removing and adding replace whatever is there.
    ASSERT_TRUE(run_to_end(launcher_->remove("Item")));
    ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0600));
    ASSERT_TRUE(run_to_end(launcher_->ensure({"Item", "/p", {}, false})));
    EXPECT_TRUE(*run_to_end(launcher_->exists("Item")));
}

TEST_F(XdgAutostartLauncher, NamesThatLeaveTheFolderAreRefused) {
    for (const std::string name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        Result<void> added = run_to_end(launcher_->ensure({name, "/p", {}, false}));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text, "invalid login item name \"" + name + "\"");
        EXPECT_FALSE(run_to_end(launcher_->exists(name)));
        EXPECT_FALSE(run_to_end(launcher_->remove(name)));
    }
    EXPECT_FALSE(fs::exists(dir_));
}

} // namespace
} // namespace ostrel::platform
