#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/login_launcher.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

class XdgAutostartLauncher : public ::testing::Test {
protected:
    std::string exec_line(const LoginItem& item) {
        Result<void> added = run_to_end(launcher_->add(item));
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
        run_to_end(launcher_->add({"TorvaneEuropeOstrel", "/opt/ostrel/ostrel", {}, false})));
    const fs::path entry = dir_ / "TorvaneEuropeOstrel.desktop";
    EXPECT_EQ(test_support::read_file(entry), "[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=TorvaneEuropeOstrel\n"
                                              "Exec=\"/opt/ostrel/ostrel\"\n"
                                              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
    // Nothing else is left behind, such as the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A second add replaces the entry.
    ASSERT_TRUE(run_to_end(launcher_->add({"TorvaneEuropeOstrel", "/new/path", {}, false})));
    EXPECT_NE(test_support::read_file(entry).find("Exec=\"/new/path\"\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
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
    ASSERT_TRUE(run_to_end(launcher_->add({"back\\slash", "/p", {}, false})));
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
    ASSERT_TRUE(run_to_end(launcher_->add({"Item", "/p", {}, false})));
    ASSERT_TRUE(run_to_end(launcher_->remove("Item")));
    EXPECT_FALSE(fs::exists(dir_ / "Item.desktop"));
    EXPECT_FALSE(*run_to_end(launcher_->exists("Item")));
    EXPECT_TRUE(run_to_end(launcher_->remove("Item")));
}

TEST_F(XdgAutostartLauncher, FailuresCarryTheReason) {
    // A file where the folder should be.
    test_support::write_file(temp_.path() / "blocker", "");
    auto blocked = make_xdg_autostart_launcher(temp_.path() / "blocker" / "autostart");
    Result<void> added = run_to_end(blocked->add({"Item", "/p", {}, false}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, "cannot create autostart folder " +
                                      (temp_.path() / "blocker" / "autostart").string() +
                                      ": Not a directory (os error 20)");

    // A folder where the entry should be.
    const fs::path entry = dir_ / "Item.desktop";
    fs::create_directories(entry);
    added = run_to_end(launcher_->add({"Item", "/p", {}, false}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text,
              "cannot write autostart entry " + entry.string() + ": Is a directory (os error 21)");
    Result<bool> found = run_to_end(launcher_->exists("Item"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text,
              "cannot read autostart entry " + entry.string() + ": not a regular file (a folder)");
    Result<void> removed = run_to_end(launcher_->remove("Item"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text,
              "cannot remove autostart entry " + entry.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(XdgAutostartLauncher, EntryThatIsNoSmallRegularFileIsAFailureFoundAtOnce) {
    fs::create_directories(dir_);
    const fs::path entry = dir_ / "Item.desktop";
    ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0600));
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
    ASSERT_TRUE(run_to_end(launcher_->add({"Item", "/p", {}, false})));
    EXPECT_TRUE(*run_to_end(launcher_->exists("Item")));
}

TEST_F(XdgAutostartLauncher, NamesThatLeaveTheFolderAreRefused) {
    for (const std::string name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        Result<void> added = run_to_end(launcher_->add({name, "/p", {}, false}));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text, "invalid login item name \"" + name + "\"");
        EXPECT_FALSE(run_to_end(launcher_->exists(name)));
        EXPECT_FALSE(run_to_end(launcher_->remove(name)));
    }
    EXPECT_FALSE(fs::exists(dir_));
}

} // namespace
} // namespace ostrel::platform
