/*
 * Tests `DesktopState::load` and `from_server_state` on real files in a temporary folder: keys of
 * the file over the defaults, what a missing, non-regular, unparsable or oversized file gives, the
 * relative search, and the once-only INFO notice. A RecordingLogger is installed again before each
 * load, and the checks count only the lines of that load. A success logs nothing, a failure one
 * debug line, a missing file one "not found" debug line; a folder, FIFO or device gives the
 * defaults with no line at all.
 */
#include "agent/desktop_state.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agent/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::agent {
namespace {

using test_support::RecordingLogger;
using test_support::TempDir;

// Defaults are "*" for appOrigin and absent for the rest. A key present as null empties the field,
// other keys and other cases of names are ignored, and any wrong type, a top-level array, an
// empty, cut or non-UTF-8 text, or more than `max_file_bytes` gives no record.
TEST(DesktopState, LoadsTheFileOverTheDefaults) {
    using Ids = std::vector<std::string>;
    const DesktopState defaults;
    struct Case {
        const char* name;
        std::string content;
        std::optional<DesktopState> expected;
    };
    // The "too large" text is max_file_bytes + 3 = 1048579 bytes, so the read refuses it before
    // parsing.
    const Case cases[] = {
        {"empty object", "{}", defaults},
        {"all keys",
         R"({"authedUserIDs":["u1","u2"],"appOrigin":"https://x","executablePath":"/a/b",)"
         R"("protocol":"torvane-eu"})",
         DesktopState{Ids{"u1", "u2"}, "https://x", "/a/b", "torvane-eu"}},
        {"null makes a field absent", R"({"appOrigin":null,"authedUserIDs":null})",
         DesktopState{std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"empty list is present", R"({"authedUserIDs":[]})",
         DesktopState{Ids{}, "*", std::nullopt, std::nullopt}},
        {"other keys ignored", R"({"version":3,"nested":{"a":[1]},"protocol":"p"})",
         DesktopState{std::nullopt, "*", std::nullopt, "p"}},
        {"key case matters", R"({"ExecutablePath":"/a/b"})", defaults},
        {"ids as a string", R"({"authedUserIDs":"u1"})", std::nullopt},
        {"ids holding a number", R"({"authedUserIDs":["u1",2]})", std::nullopt},
        {"path as a number", R"({"executablePath":7})", std::nullopt},
        {"top-level array", R"([{"protocol":"p"}])", std::nullopt},
        {"empty file", "", std::nullopt},
        {"half-written", R"({"authedUserIDs":["u1")", std::nullopt},
        {"not UTF-8", "{\"protocol\":\"\xff\xfe\"}", std::nullopt},
        {"too large", std::string(DesktopState::max_file_bytes + 1, ' ') + "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto& logger = RecordingLogger::install();
        const auto file = dir.write("desktop.json", c.content);
        const auto state = DesktopState::load(file, dir.path());
        EXPECT_EQ(state, c.expected);
        const auto messages = logger.messages();
        if (c.expected) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(messages[0].starts_with("error while parsing desktop_state: "))
                << messages[0];
            EXPECT_EQ(logger.records()[0].level, log::Level::debug);
            EXPECT_EQ(logger.records()[0].target, "app");
        }
    }
}

// Both a missing file and a missing parent folder are reported missing by the open, giving the
// default record and the one "not found" line.
TEST(DesktopState, MissingFileGivesTheDefaultRecord) {
    TempDir dir;
    for (const auto& file : {dir.path() / "missing.json", dir.path() / "no-dir/desktop.json"}) {
        SCOPED_TRACE(file);
        auto& logger = RecordingLogger::install();
        EXPECT_EQ(DesktopState::load(file, dir.path()), DesktopState{});
        EXPECT_EQ(logger.messages(), std::vector<std::string>{"desktop_state file not found"});
    }
    // A dangling link counts as no file.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
    auto& logger = RecordingLogger::install();
    EXPECT_EQ(DesktopState::load(dir.path() / "dangling.json", dir.path()), DesktopState{});
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"desktop_state file not found"});
}

// A folder at the path is no regular file: defaults, with neither a line nor a missing-file
// report.
TEST(DesktopState, AbsolutePathNamingAFolderGivesDefaultsSilently) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "desktop.json");
    auto& logger = RecordingLogger::install();
    EXPECT_EQ(DesktopState::load(dir.path() / "desktop.json", dir.path()), DesktopState{});
    EXPECT_TRUE(logger.messages().empty());
}

// The read judges the opened descriptor, so a FIFO is refused at once rather than waiting for a
// writer.
TEST(DesktopState, FifoOrDeviceGivesDefaultsAtOnce) {
    TempDir dir;
    const std::filesystem::path fifo = dir.path() / "desktop.json";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A writer that would hand a whole document to a reader that waited for it.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, R"({"protocol":"from-fifo"})", 24);
            ::close(fd);
        }
    });
    auto& logger = RecordingLogger::install();
    const auto from_fifo = DesktopState::load(fifo, dir.path());
    // Lets the writer's open return if the load did not take the FIFO.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    EXPECT_EQ(from_fifo, DesktopState{});
    // A device is no regular file either and is refused the same way.
    EXPECT_EQ(DesktopState::load("/dev/zero", dir.path()), DesktopState{});
    EXPECT_TRUE(logger.messages().empty());
}

// One file holds an escaped newline inside text shaped like a log line, the other has a real
// newline in its name; the single recorded failure line must contain no newline either way.
TEST(DesktopState, ParseFailureLineCannotBeBrokenByTheFileOrItsName) {
    TempDir dir;
    const std::filesystem::path files[] = {
        dir.write("desktop.json", R"("forged\n[2024-01-01][00:00:00][app][INFO] x")"),
        dir.write("desk\ntop.json", "{"),
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        auto& logger = RecordingLogger::install();
        EXPECT_EQ(DesktopState::load(file, dir.path()), std::nullopt);
        ASSERT_EQ(logger.messages().size(), 1u);
        EXPECT_EQ(logger.messages()[0].find('\n'), std::string::npos) << logger.messages()[0];
    }
}

TEST(DesktopState, RelativePathIsSearchedUpwards) {
    TempDir dir;
    dir.write("desktop.json", R"({"protocol":"from-parent"})");
    std::filesystem::create_directories(dir.path() / "child");
    dir.write("child/state.json", R"({"protocol":"from-child"})");
    RecordingLogger::install();
    // The existence test looks in the working directory alone.
    EXPECT_EQ(DesktopState::load("state.json", dir.path() / "child")->protocol, "from-child");
    EXPECT_EQ(DesktopState::load("desktop.json", dir.path())->protocol, "from-parent");
    // No desktop.json in the child folder, so the search upwards is never reached and the parent's
    // file is not read.
    EXPECT_EQ(DesktopState::load("desktop.json", dir.path() / "child"), DesktopState{});
}

TEST(DesktopState, FromServerStateReadsTheFileAfreshEachTime) {
    TempDir dir;
    RecordingLogger::install();
    // The state's desktop state file lies in `dir` as desktop.json, where the test writes.
    const ServerState state = test_support::make_state(
        dir.path(), std::make_shared<test_support::FakeLauncher::Script>());
    dir.write("desktop.json", R"({"protocol":"first"})");
    EXPECT_EQ(DesktopState::from_server_state(state)->protocol, "first");
    dir.write("desktop.json", R"({"protocol":"second"})");
    // The second read sees the new content, so nothing is kept between calls.
    EXPECT_EQ(DesktopState::from_server_state(state)->protocol, "second");
}

// A missing file is said once at INFO, naming where it is expected, however many requests find
// it missing; again only after it was there in between. The per-request reason stays at debug.
TEST(DesktopState, MissingFileIsToldOnceUntilItAppears) {
    TempDir dir;
    auto& logger = RecordingLogger::install();
    MissingFileNotice notice;
    const auto absolute = dir.path() / "desktop.json";
    const std::string said = "INFO|app|The desktop state file " + absolute.string() +
                             " does not exist: /can-open and /open-url answer false until the "
                             "desktop application writes it";
    // Recorded lines read "LEVEL|target|message"; only the INFO ones are the notice.
    const auto info_lines = [&] {
        std::vector<std::string> found;
        for (const auto& line : logger.lines())
            if (line.starts_with("INFO|"))
                found.push_back(line);
        return found;
    };
    for (int request = 0; request < 3; ++request)
        EXPECT_EQ(DesktopState::load(absolute, {}, &notice), DesktopState{});
    EXPECT_EQ(info_lines(), std::vector<std::string>{said});
    EXPECT_TRUE(logger.contains("DEBUG|app|desktop_state file not found"));

    // There, even unusable: nothing said; gone again: said once more.
    dir.write("desktop.json", "{half");
    // A file that is there but unusable still counts as found, which resets the notice, so the
    // next missing load is told again and the one after is not.
    EXPECT_EQ(DesktopState::load(absolute, {}, &notice), std::nullopt);
    std::filesystem::remove(absolute);
    EXPECT_EQ(DesktopState::load(absolute, {}, &notice), DesktopState{});
    EXPECT_EQ(DesktopState::load(absolute, {}, &notice), DesktopState{});
    EXPECT_EQ(info_lines(), (std::vector<std::string>{said, said}));

    // A relative file is expected in the working directory.
    MissingFileNotice relative;
    // A relative file is named in the notice as the working directory joined with it, even though
    // the search would also look upwards.
    DesktopState::load("state/desktop.json", dir.path(), &relative);
    EXPECT_TRUE(logger.contains("INFO|app|The desktop state file " +
                                (dir.path() / "state/desktop.json").string() + " does not exist"));
}

} // namespace
} // namespace ostrel::agent
