/*
 * Tests for the agent's log output: parsing the threshold, the rule for which records pass, the
 * line format, and opening and placing the log file. They also cover DispatchLogger, which writes
 * each passing record to the file and the console and reports failed writes on an error
 * descriptor. TempFolder gives each test its own folder and a fixed umask, and Dispatch adds
 * temporary console and error files and a clock that never moves, so whole lines can be compared
 * as text. Each file test calls open_log_file or place_log_file and then checks the bytes, modes,
 * inodes and error texts they leave behind.
 */
#include "agent/log_output.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "base/users.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::agent::log_output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;
using test_support::system_error_text;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// 2024-03-07 08:05:09.750 UTC: every field needs its leading zero, and the fraction must not round.
const system_clock::time_point fixed_time =
    sys_days{year{2024} / March / 7} + hours{8} + minutes{5} + seconds{9} + milliseconds{750};

// Reads the whole file as raw bytes; if the file cannot be opened the iterators meet at once and
// the result is empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewinds before reading, because the logger writes through the descriptor behind this stream.
// Rewinding moves the offset that descriptor shares, so this is only read after the logger is
// gone.
std::string read_stream(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

// Comparing inodes before and after tells whether a file was cut where it stands or replaced by a
// new one.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    // Two failed reads would give the same inode, 0.
    if (::stat(path.c_str(), &info) != 0)
        ADD_FAILURE() << "cannot stat " << path;
    return info.st_ino;
}

// The umask can only be read by setting it, so it is set to 0 and put back at once; leaving it at
// 0 would change the mode of every file made afterwards.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A fresh folder per test under the system's temporary folder, removed afterwards.
class TempFolder : public ::testing::Test {
protected:
    // The name holds the suite, the test, the process id and a per-process counter, so parallel
    // runs and repeated fixtures never share a folder. Leftovers from an earlier run with the same
    // name are removed first. umask_ is already 022 here, because members are set before the body
    // runs.
    TempFolder() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / fmt::format("ostrel-log-{}-{}-{}-{}",
                                                        info->test_suite_name(), info->name(),
                                                        ::getpid(), counter++);
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Whatever the caller's umask: a log or a logs folder that others may write is not used.
        fs::permissions(root_, fs::perms::owner_all);
    }
    // Puts back the umask saved in umask_, then removes the tree with the error_code overload so a
    // failed cleanup cannot throw from a destructor.
    ~TempFolder() override {
        ::umask(umask_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Files the tests make are their owner's to write alone, as with the usual umask.
    const mode_t umask_ = ::umask(022);
    // umask_ is declared before this field and so is set first, before any folder is made.
    fs::path root_;
};

// Matching ignores case but is otherwise exact: a leading space, a prefix, an alias or a number is
// refused, and so is the empty string. The error quotes the text as given and lists the six names
// in order.
TEST(LogOutput, ParsesThreshold) {
    struct Case {
        std::string_view text;
        std::optional<Level> expected;
    };
    const Case cases[] = {
        {"Info", Level::info},     {"INFO", Level::info},   {"info", Level::info},
        {"Debug", Level::debug},   {"TRACE", Level::trace}, {"off", Level::off},
        {"eRRoR", Level::error},   {"warn", Level::warn},   {"verbose", std::nullopt},
        {"", std::nullopt},        {"inf", std::nullopt},   {" info", std::nullopt},
        {"warning", std::nullopt}, {"3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("\"{}\"", c.text));
        const Result<Level> parsed = parse_threshold(c.text);
        // Stops the case if success does not match the table, since the branches below read the
        // value or the error and would be meaningless otherwise.
        ASSERT_EQ(parsed.ok(), c.expected.has_value());
        if (c.expected)
            EXPECT_EQ(*parsed, *c.expected);
        else
            EXPECT_EQ(parsed.error().text,
                      fmt::format("unknown log level \"{}\"; expected one of off, error, warn, "
                                  "info, debug, trace",
                                  c.text));
    }
}

// The table sets the rule out. Level off is never admitted, and threshold off admits nothing, not
// even errors. Errors pass from any target otherwise. Every other level passes only from the
// target exactly "app", case and all, and only at or above the threshold. For example, at
// threshold info a warn from app passes, a debug from app does not, and a warn from ostrel::http
// does not.
TEST(LogOutput, AdmitsErrorsFromAnyTargetButOtherLevelsOnlyFromApp) {
    struct Case {
        std::string_view what;
        Level threshold;
        Level level;
        std::string_view target;
        bool admitted;
    };
    const Case cases[] = {
        {"failed login item at threshold error", Level::error, Level::error, "ostrel::application",
         true},
        {"App Ready! at threshold error", Level::error, Level::info, "app", false},
        {"framework debug at threshold trace", Level::trace, Level::debug, "ostrel::http", false},
        {"framework error at threshold trace", Level::trace, Level::error, "ostrel::http", true},
        {"app trace at threshold trace", Level::trace, Level::trace, "app", true},
        {"app info at threshold info", Level::info, Level::info, "app", true},
        {"app warn at threshold info", Level::info, Level::warn, "app", true},
        {"app debug at threshold info", Level::info, Level::debug, "app", false},
        {"target differs in case", Level::trace, Level::info, "App", false},
        {"target only starts with app", Level::trace, Level::info, "app::x", false},
        {"error at threshold off", Level::off, Level::error, "app", false},
        {"trace at threshold off", Level::off, Level::trace, "app", false},
        {"record at level off", Level::trace, Level::off, "app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admits(c.threshold, c.level, c.target), c.admitted);
    }
}

// Each line is bracketed date, time, target and upper-case level, then a space, the message and a
// newline. Time is UTC in whole seconds, so the 750 ms of fixed_time do not show. The message goes
// in as given: an inner newline, braces and a percent sign stay literal, and an empty message
// still leaves the space.
TEST(LogOutput, FormatsLineInUtcWithLeadingZeros) {
    struct Case {
        system_clock::time_point when;
        Level level;
        std::string_view target;
        std::string_view message;
        std::string_view expected;
    };
    const Case cases[] = {
        {fixed_time, Level::info, "app", "App Ready!",
         "[2024-03-07][08:05:09][app][INFO] App Ready!\n"},
        {sys_days{year{2023} / December / 31} + hours{23} + minutes{59} + seconds{59}, Level::error,
         "ostrel::application", "error while enabling auto launch: x",
         "[2023-12-31][23:59:59][ostrel::application][ERROR] error while enabling auto launch: "
         "x\n"},
        {fixed_time, Level::debug, "app", "two\nlines",
         "[2024-03-07][08:05:09][app][DEBUG] two\nlines\n"},
        {fixed_time, Level::warn, "app", "", "[2024-03-07][08:05:09][app][WARN] \n"},
        {fixed_time, Level::trace, "app", "{} 100%",
         "[2024-03-07][08:05:09][app][TRACE] {} 100%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_line(c.when, c.level, c.target, c.message), c.expected);
    }
}

using LogFileSetUp = TempFolder;

// The three sizes pin the limit down: one byte over it starts the file over, exactly at it keeps
// the content, so the test is strictly greater than max_file_size.
TEST_F(LogFileSetUp, StartsOverAFileOverTheSizeLimitInPlace) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {{max_file_size + 1, false}, {max_file_size, true}, {10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path path = root_ / "Product.log";
        const std::string old(c.size, 'x');
        // std::ofstream truncates, so each case starts from a file of exactly c.size bytes.
        std::ofstream(path, std::ios::binary) << old;
        const ino_t before = inode_of(path);

        // The file is named after the product with ".log" added, directly in the given folder.
        Result<LogFile> file = open_log_file(root_, "Product");
        ASSERT_TRUE(file.ok()) << file.error().text;
        EXPECT_TRUE(file->holder);
        EXPECT_EQ(file->path, path);
        // Writing through the returned descriptor lands after any kept content, so the descriptor
        // appends.
        ASSERT_EQ(::write(file->fd.get(), "new\n", 4), 4);

        EXPECT_EQ(read_file(path), c.kept ? old + "new\n" : "new\n");
        // Cut in place: a new file would leave the lock behind on the old one.
        EXPECT_EQ(inode_of(path), before);
    }
}

// An agent of an earlier version held the file's own lock for as long as it ran: its oversized
// file is left alone by the first agent of this one.
TEST_F(LogFileSetUp, AnOversizedFileWhoseLockIsHeldIsLeftAsItIs) {
    // The earlier descriptor takes the exclusive flock before open_log_file runs. The file keeps
    // its double-size content, yet the new LogFile still reports holder.
    const fs::path path = root_ / "Product.log";
    const std::string big(max_file_size * 2, 'x');
    std::ofstream(path, std::ios::binary) << big;
    // This descriptor lives to the end of the test, so the lock stays held while open_log_file
    // runs.
    const file::Descriptor earlier(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(earlier.get(), LOCK_EX | LOCK_NB));

    Result<LogFile> file = open_log_file(root_, "Product");
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_TRUE(file->holder);
    EXPECT_EQ(read_file(path), big);
}

// The first opener is the holder and the second is not; the second neither cuts the oversized file
// nor applies the size rule.
TEST_F(LogFileSetUp, AFileAnotherAgentHoldsIsLeftAsItIs) {
    const fs::path path = root_ / "Product.log";
    Result<LogFile> first = open_log_file(root_, "Product");
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(first->holder);
    const std::string big(max_file_size * 2, 'x');
    // Writes twice the limit through the holder, so a size check by the second opener would show
    // as a cut.
    ASSERT_TRUE(file::write_all(first->fd.get(), big).ok());

    // No size rule, no cut: the holder's file is only appended to.
    Result<LogFile> second = open_log_file(root_, "Product");
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_FALSE(second->holder);
    ASSERT_TRUE(file::write_all(second->fd.get(), "second\n").ok());
    EXPECT_EQ(read_file(path), big + "second\n");

    // Once nobody holds it, the size rule applies again.
    first = Error{"closed"};
    second = Error{"closed"};
    Result<LogFile> third = open_log_file(root_, "Product");
    ASSERT_TRUE(third.ok()) << third.error().text;
    EXPECT_TRUE(third->holder);
    EXPECT_EQ(read_file(path), "");
}

// The umask here is the fixture's 022, so the expected modes work out to 0700 & ~022 = 0700 for
// each folder and 0600 & ~022 = 0600 for the file. The loop checks all three folders that had to
// be made, not only the last.
TEST_F(LogFileSetUp, CreatesMissingNestedFoldersAndFileForTheUserAlone) {
    const mode_t mask = current_umask();
    const fs::path folder = root_ / "a" / "b" / "logs";
    Result<LogFile> file = open_log_file(folder, "Product");
    ASSERT_TRUE(file.ok()) << file.error().text;
    for (const fs::path& created :
         {folder, folder.parent_path(), folder.parent_path().parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700 & ~mask) << created;
    }
    struct stat info {};
    ASSERT_EQ(::stat((folder / "Product.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
}

// Where someone else could put a file of the user's in the log's place, or read or change the log,
// the log is not opened there, and the file found there is left as it was.
TEST_F(LogFileSetUp, RefusesAFolderOrFileSomeoneElseControls) {
    // Handing a file or folder to another user needs chown, which only the superuser may do, so
    // those two cases are added only then.
    const bool root = ::geteuid() == 0;
    // A user id that is not the one running the test, used only as the owner to chown to.
    const uid_t other = 65534;
    // Twice the size limit, so a size reset wrongly applied through a link would visibly shrink
    // the file.
    const std::string precious(max_file_size * 2, 'p');
    const fs::path own_file = root_ / "own-file";
    std::ofstream(own_file, std::ios::binary) << precious;
    // fs::permissions sets the mode exactly, so the umask does not reduce the 0777, 0770 or 01777
    // given here.
    const auto folder_with = [&](const std::string& name, mode_t mode) {
        fs::path folder = root_ / name;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(mode));
        return folder;
    };
    const auto quoted = [](const fs::path& path) {
        return "'" + path.string() + "'";
    };

    struct Case {
        std::string what;
        fs::path folder;
        // The case is expected to fail with this exact text, unless the text is empty.
        std::string error; // empty: usable
    };
    std::vector<Case> cases;
    {
        const fs::path f = folder_with("open-to-all", 0777);
        cases.push_back({"a folder others may write", f,
                         fmt::format("cannot use logs folder {}: it has mode 0777, so others could "
                                     "replace the log in it; let only its owner write it: chmod "
                                     "go-w {}",
                                     f.string(), quoted(f))});
    }
    {
        const fs::path f = folder_with("group-writes", 0770);
        cases.push_back({"a folder its group may write", f,
                         fmt::format("cannot use logs folder {}: it has mode 0770, so others could "
                                     "replace the log in it; let only its owner write it: chmod "
                                     "go-w {}",
                                     f.string(), quoted(f))});
    }
    // With the sticky bit set, a folder everyone may write is accepted, while the same mode
    // without it (0777) is refused.
    cases.push_back({"a sticky folder open to all", folder_with("sticky", 01777), ""});
    {
        const fs::path f = folder_with("sticky-link", 01777);
        // A link in a folder others may write could point the log at any of the user's files; it
        // is refused without being followed, so own_file keeps its content.
        fs::create_symlink(own_file, f / "Product.log");
        cases.push_back({"a link to one of the user's files", f,
                         fmt::format("cannot open log file {}: a symbolic link, which is not "
                                     "followed",
                                     (f / "Product.log").string())});
    }
    {
        const fs::path f = folder_with("hard-link", 01777);
        // The second name makes the link count 2, and that alone refuses the file.
        fs::create_hard_link(own_file, f / "Product.log");
        cases.push_back({"another name of one of the user's files", f,
                         fmt::format("cannot use log file {}: it has 2 names (hard links), and "
                                     "starting it over would cut the file under the others too",
                                     (f / "Product.log").string())});
    }
    {
        // The folder is private, but the file itself is open to its group, which is enough to
        // refuse it.
        const fs::path f = folder_with("writable-file", 0700);
        std::ofstream(f / "Product.log") << "old\n";
        fs::permissions(f / "Product.log", fs::perms(0664));
        cases.push_back(
            {"the user's file its group may write", f,
             fmt::format("cannot use log file {}: it has mode 0664, so others may write "
                         "it; let only its owner write it: chmod go-w {}",
                         (f / "Product.log").string(), quoted(f / "Product.log"))});
    }
    if (root) {
        const fs::path f = folder_with("others-file", 01777);
        std::ofstream(f / "Product.log") << "theirs\n";
        fs::permissions(f / "Product.log", fs::perms(0666));
        // The file is made 0666 before the chown, so only its owner, not its mode, can be the
        // reason given.
        ASSERT_EQ(0, ::chown((f / "Product.log").c_str(), other, other));
        cases.push_back({"another user's file", f,
                         fmt::format("cannot use log file {}: it belongs to {}, not to the user "
                                     "running the agent, {}",
                                     (f / "Product.log").string(), users::describe(other),
                                     users::describe(0))});
        const fs::path g = folder_with("others-folder", 0755);
        ASSERT_EQ(0, ::chown(g.c_str(), other, other));
        cases.push_back({"another user's folder", g,
                         fmt::format("cannot use logs folder {}: it belongs to {}, who could "
                                     "replace the log in it",
                                     g.string(), users::describe(other))});
    }
    // The content found at the path is kept beforehand, so a refused case can be checked for
    // leaving the file as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> before;
        if (fs::exists(c.folder / "Product.log"))
            before = read_file(c.folder / "Product.log");
        Result<LogFile> file = open_log_file(c.folder, "Product");
        if (c.error.empty()) {
            ASSERT_TRUE(file.ok()) << file.error().text;
            continue;
        }
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(c.error, file.error().text);
        if (before) {
            EXPECT_EQ(*before, read_file(c.folder / "Product.log"));
        }
    }
    // own_file was reached by both the symbolic and the hard link, and must still hold every byte.
    EXPECT_EQ(precious, read_file(own_file));
    // The skip comes last, so the cases that need no superuser have already run and counted.
    if (!root)
        GTEST_SKIP() << "the cases of another user's file and folder need root";
}

// A file where the folder should be is not reported as a folder problem: creation passes over it,
// and the failure comes from opening the log inside it with ENOTDIR.
TEST_F(LogFileSetUp, FailsWhenFolderOrFilePathIsTheWrongKind) {
    // A file where the folder should be is left alone; opening the log file inside it fails.
    const fs::path file_as_folder = root_ / "logs";
    std::ofstream(file_as_folder) << "not a folder";
    Result<LogFile> file = open_log_file(file_as_folder, "Product");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text,
              fmt::format("cannot open log file {}: {}", (file_as_folder / "Product.log").string(),
                          system_error_text(ENOTDIR)));
    EXPECT_EQ(read_file(file_as_folder), "not a folder");

    // A folder with the log file's name fails the open with EISDIR and is reported under the
    // file's path.
    const fs::path folder_as_file = root_ / "other" / "Product.log";
    fs::create_directories(folder_as_file);
    file = open_log_file(root_ / "other", "Product");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text, fmt::format("cannot open log file {}: {}", folder_as_file.string(),
                                             system_error_text(EISDIR)));
}

// Three paths that are not regular files. A FIFO with no reader would block a plain write-only
// open, a FIFO with a reader would open, and a link to a device would be followed by a plain open.
// All three must fail at once with a reason.
TEST_F(LogFileSetUp, FifoOrDeviceAtTheFilePathFailsAtOnce) {
    const fs::path lonely = root_ / "lonely";
    fs::create_directories(lonely);
    ASSERT_EQ(0, ::mkfifo((lonely / "Product.log").c_str(), 0600));
    const fs::path read = root_ / "read";
    fs::create_directories(read);
    ASSERT_EQ(0, ::mkfifo((read / "Product.log").c_str(), 0600));
    // The non-blocking reader keeps the second FIFO readable, so only the file-type check can
    // refuse it.
    const int reader = ::open((read / "Product.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path link = root_ / "link";
    fs::create_directories(link);
    fs::create_symlink("/dev/null", link / "Product.log");

    struct Case {
        fs::path folder;
        std::string reason;
    };
    const Case cases[] = {
        {lonely, "not a regular file (a FIFO)"},
        {read, "not a regular file (a FIFO)"},
        {link, "a symbolic link, which is not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // The open runs on its own thread with a 5 s limit, so an open that blocks fails the test
        // instead of hanging it.
        auto opened =
            std::async(std::launch::async, [&] { return open_log_file(c.folder, "Product"); });
        if (opened.wait_for(seconds(5)) != std::future_status::ready) {
            // Blocked on a FIFO without a reader: give it one so the test can end.
            const int release = ::open((c.folder / "Product.log").c_str(), O_RDONLY | O_NONBLOCK);
            opened.wait();
            ::close(release);
            ADD_FAILURE() << "the open blocked";
            continue;
        }
        Result<LogFile> file = opened.get();
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().text, fmt::format("cannot open log file {}: {}",
                                                 (c.folder / "Product.log").string(), c.reason));
    }
    ::close(reader);
}

// A regular file as a parent stops folder creation with ENOTDIR for any user, so this test needs
// no special rights. Unlike the case above, the error names the logs folder and the creation step.
TEST_F(LogFileSetUp, FolderThatCannotBeCreatedNamesTheFolder) {
    // A file in place of a parent folder stops creation, whoever runs the test.
    std::ofstream(root_ / "parent") << "";
    const fs::path folder = root_ / "parent" / "logs";
    Result<LogFile> file = open_log_file(folder, "Product");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text, fmt::format("cannot create logs folder {}: {}", folder.string(),
                                             system_error_text(ENOTDIR)));
}

// The configured folder is tried first, then the user's folder, then standard output alone.
// fallback_note joins each failure with "; " and ends with where records now go. There is no note
// when the configured folder works.
TEST_F(LogFileSetUp, FallsBackToTheUsersFolderThenToStandardOutputAlone) {
    std::ofstream(root_ / "file") << "";
    const fs::path fifo_folder = root_ / "fifo";
    fs::create_directories(fifo_folder);
    ASSERT_EQ(0, ::mkfifo((fifo_folder / "Product.log").c_str(), 0600));
    const fs::path usable = root_ / "logs";
    // Lies under a regular file, so the user's folder can never be created here.
    const fs::path blocked = root_ / "file" / "logs";
    const fs::path user = root_ / "user" / "state";
    const auto log_in = [](const fs::path& folder) {
        return (folder / "Product.log").string();
    };
    // Opening a file inside a regular file fails with ENOTDIR; the first three fallback cases all
    // start from this failure.
    const std::string not_a_folder = fmt::format(
        "cannot open log file {}: {}", log_in(root_ / "file"), system_error_text(ENOTDIR));

    struct Case {
        std::string what;
        fs::path configured;
        // Either the user's folder or the reason there is none, which is quoted in the note.
        Result<fs::path> user_folder;
        std::optional<fs::path> file; // where records go; none: standard output alone
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"configured folder usable", usable, user, usable / "Product.log", std::nullopt},
        {"file where the configured folder should be", root_ / "file", user, user / "Product.log",
         fmt::format("{}; logging to {} instead", not_a_folder, log_in(user))},
        {"FIFO at the configured file's path", fifo_folder, user, user / "Product.log",
         fmt::format("cannot open log file {}: not a regular file (a FIFO); logging to {} instead",
                     log_in(fifo_folder), log_in(user))},
        {"user folder blocked too", root_ / "file", blocked, std::nullopt,
         fmt::format("{}; cannot create logs folder {}: {}; logging to standard output alone",
                     not_a_folder, blocked.string(), system_error_text(ENOTDIR))},
        {"no user folder", root_ / "file", Error{"HOME is not an absolute path"}, std::nullopt,
         fmt::format("{}; no per-user logs folder: HOME is not an absolute path; logging to "
                     "standard output alone",
                     not_a_folder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The placement is dropped at the end of each pass, so the next case that falls back to
        // the same user folder finds the file unheld and is holder again.
        const Placement placement = place_log_file(c.configured, c.user_folder, "Product");
        ASSERT_EQ(placement.file.has_value(), c.file.has_value());
        if (c.file) {
            EXPECT_EQ(placement.file->path, *c.file);
            EXPECT_TRUE(placement.file->holder);
        }
        EXPECT_EQ(placement.fallback_note, c.note);
    }
    // The user's own folder is created for the user alone.
    EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_all);
}

// With threshold off the file is still created but stays empty, and installed_log_file reports
// none. The checks go through log::enabled and log::error rather than a returned object, so they
// see what install left in place.
TEST_F(LogFileSetUp, InstallWithThresholdOffCreatesFileAndWritesNothing) {
    const fs::path folder = root_ / "logs";
    // The configured folder is usable, so the Error given for the user folder is never reached.
    install(folder, Error{"unused"}, "Product", Level::off);
    EXPECT_FALSE(log::enabled(Level::error, "app"));
    log::error("app", "never written");
    EXPECT_TRUE(fs::is_regular_file(folder / "Product.log"));
    EXPECT_EQ(fs::file_size(folder / "Product.log"), 0u);
    EXPECT_EQ(installed_log_file(), std::nullopt);
}

// A logger on a real file, a temporary console file and a captured error file, at a fixed time.
class Dispatch : public TempFolder {
protected:
    // std::tmpfile may return null; tests that need these streams assert on them, and the
    // destructor closes only the ones that opened.
    Dispatch()
        : console_(std::tmpfile())
        , errors_(std::tmpfile()) {}
    ~Dispatch() override {
        for (std::FILE* file : {console_, errors_}) {
            if (file != nullptr)
                std::fclose(file);
        }
    }

    // Uses EXPECT rather than ASSERT because it returns a value; on failure it gives nullopt, the
    // same as having no file.
    std::optional<LogFile> open_file() {
        Result<LogFile> file = open_log_file(root_, "Product");
        EXPECT_TRUE(file.ok());
        if (!file)
            return std::nullopt;
        return std::move(*file);
    }
    std::string file_text() const { return read_file(root_ / "Product.log"); }
    // The logger gets raw descriptors, and the text is read back through the FILE with
    // read_stream.
    int console() const { return ::fileno(console_); }
    int errors() const { return ::fileno(errors_); }
    std::string console_text() const { return read_stream(console_); }
    std::string errors_text() const { return read_stream(errors_); }

    std::FILE* console_;
    std::FILE* errors_;
};

// Every record carries fixed_time, so whole expected lines can be written as literals.
DispatchLogger::Clock fixed_clock() {
    return [] {
        return fixed_time;
    };
}

// At threshold info the debug record is dropped, the warn is dropped because its target is not
// "app", and the error passes despite its target. The inner scope ends the logger before the
// outputs are read.
TEST_F(Dispatch, WritesEachAdmittedRecordToFileAndConsole) {
    ASSERT_NE(console_, nullptr);
    {
        DispatchLogger logger(Level::info, open_file(), console(), errors(), fixed_clock());
        EXPECT_TRUE(logger.enabled(Level::info, "app"));
        EXPECT_FALSE(logger.enabled(Level::debug, "app"));
        EXPECT_EQ(logger.file_path(), root_ / "Product.log");
        logger.write(Level::info, "app", "App Ready!");
        logger.write(Level::debug, "app", "below threshold");
        logger.write(Level::warn, "ostrel::http", "not from the agent");
        logger.write(Level::error, "ostrel::http", "Err: bind");
    }
    const std::string expected = "[2024-03-07][08:05:09][app][INFO] App Ready!\n"
                                 "[2024-03-07][08:05:09][ostrel::http][ERROR] Err: bind\n";
    EXPECT_EQ(file_text(), expected);
    EXPECT_EQ(console_text(), expected);
    EXPECT_EQ(errors_text(), "");
}

TEST_F(Dispatch, WithoutAFileTheConsoleAloneGetsTheRecords) {
    {
        DispatchLogger logger(Level::info, std::nullopt, console(), errors(), fixed_clock());
        EXPECT_EQ(logger.file_path(), std::nullopt);
        logger.write(Level::info, "app", "App Ready!");
    }
    EXPECT_EQ(console_text(), "[2024-03-07][08:05:09][app][INFO] App Ready!\n");
    EXPECT_EQ(errors_text(), "");
}

// The notice shows the message twice: raw after "attempted to log:", and escaped inside the
// record. Quotes, the newline, the tab and the backslash become \", \n, \t and \\. It ends with
// the system's text for the errno of the failed write.
TEST_F(Dispatch, FailedOutputGivesNoticeWhileTheOtherStillGetsTheLine) {
    const std::string_view message = "say \"hi\"\n\tthen\\go";
    const std::string line = "[2024-03-07][08:05:09][app][DEBUG] say \"hi\"\n\tthen\\go\n";
    const std::string notice_head =
        "Error performing logging.\n\tattempted to log: say \"hi\"\n\tthen\\go\n\trecord: Record { "
        "level: DEBUG, target: \"app\", message: \"say \\\"hi\\\"\\n\\tthen\\\\go\" }\n\tlogging "
        "error: ";

    {
        SCOPED_TRACE("file not open for writing");
        const fs::path path = root_ / "read-only.log";
        // A descriptor opened read-only makes every file write fail with EBADF, while the console
        // stays good.
        std::optional<LogFile> read_only(
            LogFile{file::Descriptor(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)),
                    path, true});
        ASSERT_TRUE(read_only->fd);
        {
            DispatchLogger logger(Level::debug, std::move(read_only), console(), errors(),
                                  fixed_clock());
            logger.write(Level::debug, "app", message);
        }
        EXPECT_EQ(console_text(), line);
        EXPECT_EQ(errors_text(), notice_head + system_error_text(EBADF) + "\n");
    }

    // The remaining cases write to /dev/full.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full, which only Linux has";
    {
        SCOPED_TRACE("file on a full disk");
        // Every write to /dev/full fails with ENOSPC; holder is false and the path is given as is.
        std::optional<LogFile> full(LogFile{
            file::Descriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full", false});
        ASSERT_TRUE(full->fd);
        // Fresh streams, because the fixture's console and error files already hold the first
        // case's output.
        std::FILE* console = std::tmpfile();
        std::FILE* errors = std::tmpfile();
        ASSERT_NE(console, nullptr);
        ASSERT_NE(errors, nullptr);
        {
            DispatchLogger logger(Level::debug, std::move(full), ::fileno(console),
                                  ::fileno(errors), fixed_clock());
            logger.write(Level::debug, "app", message);
        }
        EXPECT_EQ(read_stream(console), line);
        EXPECT_EQ(read_stream(errors), notice_head + system_error_text(ENOSPC) + "\n");
        std::fclose(console);
        std::fclose(errors);
    }
    {
        SCOPED_TRACE("console on a full disk");
        // Two records on a failing console give two notices, so a failing output is reported each
        // time, not only once, below the per-second limit.
        file::Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(full);
        std::FILE* errors = std::tmpfile();
        ASSERT_NE(errors, nullptr);
        {
            DispatchLogger logger(Level::debug, open_file(), full.get(), ::fileno(errors),
                                  fixed_clock());
            logger.write(Level::debug, "app", message);
            logger.write(Level::debug, "app", message);
        }
        EXPECT_EQ(file_text(), line + line);
        const std::string notice = notice_head + system_error_text(ENOSPC) + "\n";
        EXPECT_EQ(read_stream(errors), notice + notice);
        std::fclose(errors);
    }
}

// An error descriptor of -1 does not stop the logger: both records still reach the console, in
// order.
TEST_F(Dispatch, FailingErrorDescriptorIsIgnored) {
    {
        DispatchLogger logger(Level::info, std::nullopt, console(), -1, fixed_clock());
        logger.write(Level::info, "app", "first");
        logger.write(Level::info, "app", "second");
    }
    EXPECT_EQ(console_text(), "[2024-03-07][08:05:09][app][INFO] first\n"
                              "[2024-03-07][08:05:09][app][INFO] second\n");
}

TEST_F(Dispatch, NoticesAreLimitedPerSecondAndTheGapIsCounted) {
    // A steady time set by the test, so the per-second notice window moves only when the test
    // moves it.
    steady_clock::time_point now{hours(1000)};
    const fs::path path = root_ / "read-only.log";
    std::optional<LogFile> read_only(LogFile{
        file::Descriptor(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)), path, true});
    {
        // running_file_bound is passed only to reach the argument after it, the steady clock.
        DispatchLogger logger(Level::info, std::move(read_only), console(), errors(), fixed_clock(),
                              running_file_bound, [&] { return now; });
        // All 25 file writes fail at the same instant. The numbers checked below show 10 notices
        // for records 0 to 9 and 15 left out. One second later the count of 15 is told in one line
        // just before the next notice, giving 11 notices in all.
        for (int i = 0; i < 25; ++i)
            logger.write(Level::info, "app", fmt::format("record {}", i));
        now += seconds(1);
        logger.write(Level::info, "app", "after a second");
    }
    const std::string text = errors_text();
    std::size_t notices = 0;
    // Advancing past the start of each match counts every notice once.
    for (std::size_t at = 0;
         (at = text.find("Error performing logging.\n", at)) != std::string::npos; ++at)
        ++notices;
    EXPECT_EQ(notices, notices_per_second + 1);
    EXPECT_THAT(text, HasSubstr("\tattempted to log: record 9\n"));
    EXPECT_THAT(text, Not(HasSubstr("\tattempted to log: record 10\n")));
    EXPECT_THAT(text, HasSubstr("Error performing logging: 15 similar notices left out\n"
                                "Error performing logging.\n\tattempted to log: after a second\n"));
    // The console is another output: every record reached it.
    const std::string console = console_text();
    // 25 records plus one after the second: failed file writes never stop the console line.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 26);
}

// Four threads each write 200 lines of over 3000 bytes. Every line read back must be one of the
// 800 expected lines exactly. The file must hold all 800, and the console must account for all
// 800, counting a gap line's number in place of the lines it stands for.
TEST_F(Dispatch, ConcurrentWritersNeverInterleaveLines) {
    constexpr int thread_count = 4;
    constexpr int records_per_thread = 200;
    // Long lines make a torn write likely if the lock were missing.
    const auto message = [](int thread, int record) {
        return fmt::format("{}-{}-{}", thread, record,
                           std::string(3000, static_cast<char>('a' + thread)));
    };
    {
        DispatchLogger logger(Level::info, open_file(), console(), errors(), fixed_clock());
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < records_per_thread; ++r)
                    logger.write(Level::info, "app", message(t, r));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    std::set<std::string> expected;
    for (int t = 0; t < thread_count; ++t) {
        for (int r = 0; r < records_per_thread; ++r)
            expected.insert("[2024-03-07][08:05:09][app][INFO] " + message(t, r));
    }
    const std::string gap = "[2024-03-07][08:05:09][app][INFO] standard output could not keep up: ";
    for (const auto& [name, text] :
         {std::pair{"file", file_text()}, std::pair{"console", console_text()}}) {
        SCOPED_TRACE(name);
        std::istringstream lines(text);
        std::set<std::string> seen;
        std::size_t accounted = 0;
        for (std::string line; std::getline(lines, line);) {
            // The console may drop what it cannot take in time, and says how much.
            if (line.starts_with(gap)) {
                // std::stoul reads the leading digits and stops at the space before the rest of
                // the gap line.
                accounted += std::stoul(line.substr(gap.size()));
                continue;
            }
            ASSERT_TRUE(expected.count(line) == 1) << line.substr(0, 80);
            seen.insert(line);
            ++accounted;
        }
        EXPECT_EQ(accounted, expected.size());
        if (std::string_view(name) == "file") {
            EXPECT_EQ(seen.size(), expected.size());
        }
    }
    EXPECT_EQ(errors_text(), "");
}

// Nobody reads the pipe while 2000 lines of about 1000 bytes are written, far past what a pipe
// holds. The writer must still finish within 30 s, and the file must get every line plus the last
// one, 2001 in all.
TEST_F(Dispatch, StuckConsoleNeverHoldsAWriterAndTheFileGetsEverything) {
    test_support::Pipe console;
    constexpr int records = 2000;
    const std::string padding(1000, 'p');
    {
        DispatchLogger logger(Level::info, open_file(), console.writer(), errors(), fixed_clock());
        // Far more than the pipe and the queue hold, while nobody reads.
        auto written = std::async(std::launch::async, [&] {
            for (int i = 0; i < records; ++i)
                logger.write(Level::info, "app", fmt::format("{} {}", i, padding));
        });
        ASSERT_EQ(written.wait_for(seconds(30)), std::future_status::ready)
            << "a writer was held by the console";

        // The reader comes back and takes everything, then one more record follows.
        std::string seen;
        const auto read_all = [&] {
            // Reading between drains frees pipe space, so each drain can move more queued text,
            // until drain_until reports it is done within its 10 ms.
            do
                seen += console.read_available();
            while (!logger.drain_until(steady_clock::now() + milliseconds(10)));
            seen += console.read_available();
        };
        read_all();
        logger.write(Level::warn, "app", "after the reader came back");
        read_all();
        // Whole lines; draining told the gap, at the level of the records left out.
        EXPECT_THAT(seen, testing::ContainsRegex(
                              "\n\\[2024-03-07\\]\\[08:05:09\\]\\[app\\]\\[INFO\\] standard output "
                              "could not keep up: [0-9]+ records left out\n\\[2024-03-07\\]\\["
                              "08:05:09\\]\\[app\\]\\[WARN\\] after the reader came back\n$"));
    }
    const std::string text = file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), records + 1);
    EXPECT_EQ(errors_text(), "");
}

TEST_F(Dispatch, FileStartsOverWhenARecordWouldPassItsBound) {
    constexpr std::uintmax_t bound = 400;
    const auto record = [](int i) {
        return fmt::format("record {:02} {}", i, std::string(40, 'r'));
    };
    // Longer than what the file may hold beside the note: it makes the file start over.
    const std::string last = "last " + std::string(250, 'l');
    // Another agent's file is kept within the bound just the same.
    for (const bool holder : {true, false}) {
        SCOPED_TRACE(holder ? "holder" : "sharing another agent's file");
        const fs::path path = root_ / "Product.log";
        fs::remove(path);
        std::optional<LogFile> file = open_file();
        // Forcing holder false shows the bound applies to a file the logger only shares.
        file->holder = holder;
        {
            DispatchLogger logger(Level::info, std::move(file), console(), errors(), fixed_clock(),
                                  bound);
            for (int i = 0; i < 20; ++i)
                logger.write(Level::info, "app", record(i));
            logger.write(Level::warn, "app", last);
        }
        const std::string text = file_text();
        EXPECT_LE(text.size(), bound);
        // The note is at the level of the record that made the file start over.
        const std::string note = "[2024-03-07][08:05:09][app][WARN] the log file started over: it "
                                 "reached its limit of 400 bytes\n";
        // Only the note and the last record remain: the start-over dropped every earlier line.
        EXPECT_EQ(text, note + "[2024-03-07][08:05:09][app][WARN] " + last + "\n");
    }
    EXPECT_EQ(errors_text(), "");
}

// Agents on one location base share the log file, each with a logger of its own; only the first
// holds it. Whichever writes, the file never passes the bound, and every line stays whole.
TEST_F(Dispatch, EveryAgentOnTheFileKeepsItWithinTheBound) {
    constexpr std::uintmax_t bound = 2000;
    // Any line other than a whole record or the start-over note, such as a torn or merged line,
    // fails the match.
    const std::regex whole_line(
        R"(\[2024-03-07\]\[08:05:09\]\[app\]\[INFO\] )"
        R"((agent \d+ record \d+ x+|)"
        R"(the log file started over: it reached its limit of 2000 bytes))");
    const auto check_lines = [&](const std::string& text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            ASSERT_TRUE(std::regex_match(line, whole_line)) << line;
        EXPECT_TRUE(text.empty() || text.back() == '\n');
    };
    for (const int agents : {2, 3}) {
        SCOPED_TRACE(fmt::format("{} agents", agents));
        fs::remove(root_ / "Product.log");
        std::vector<std::unique_ptr<DispatchLogger>> loggers;
        for (int a = 0; a < agents; ++a) {
            std::optional<LogFile> file = open_file();
            ASSERT_TRUE(file);
            // Only the first logger's open finds the file unheld and becomes holder.
            EXPECT_EQ(a == 0, file->holder);
            loggers.push_back(std::make_unique<DispatchLogger>(
                Level::info, std::move(file), console(), errors(), fixed_clock(), bound));
        }
        // One at a time, the holder silent: the others alone make the file start over.
        int started_over = 0;
        std::uintmax_t size = 0;
        for (int r = 0; r < 100; ++r) {
            // Cycles through loggers 1 to agents-1, so the holder never writes in this phase.
            const int a = 1 + r % (agents - 1);
            loggers[a]->write(Level::info, "app",
                              fmt::format("agent {} record {} {}", a, r, std::string(60, 'x')));
            const std::uintmax_t now = fs::file_size(root_ / "Product.log");
            ASSERT_LE(now, bound);
            // A size smaller than the last one seen means the file started over.
            started_over += now < size ? 1 : 0;
            size = now;
        }
        EXPECT_GE(started_over, 2);
        check_lines(file_text());

        // All at once, each from a thread of its own, while the size is watched.
        std::atomic<bool> writing{true};
        std::uintmax_t largest = 0;
        // Polls the size while all writers run; the error_code overload keeps a failed read from
        // throwing, and the largest size seen must stay within the bound.
        std::thread watcher([&] {
            while (writing) {
                std::error_code ec;
                largest =
                    std::max<std::uintmax_t>(largest, fs::file_size(root_ / "Product.log", ec));
            }
        });
        std::vector<std::thread> writers;
        for (int a = 0; a < agents; ++a)
            writers.emplace_back([&, a] {
                // Message lengths vary from 10 to 99 x's, so start-overs come at uneven points and
                // lines of different sizes meet.
                for (int r = 0; r < 300; ++r)
                    loggers[a]->write(
                        Level::info, "app",
                        fmt::format("agent {} record {} {}", a, r, std::string(10 + r % 90, 'x')));
            });
        for (std::thread& writer : writers)
            writer.join();
        writing = false;
        watcher.join();
        EXPECT_LE(largest, bound);
        EXPECT_LE(fs::file_size(root_ / "Product.log"), bound);
        check_lines(file_text());
    }
    EXPECT_EQ(errors_text(), "");
}

// Someone holds the file's lock for long (an agent of an earlier version, or any program of the
// user's): records are still written, and only the first waits for it.
TEST_F(Dispatch, ALockHeldForLongNeverHoldsARecord) {
    std::optional<LogFile> file = open_file();
    // Opened read-only, but flock still takes the exclusive lock, held by someone other than the
    // logger.
    const file::Descriptor other(::open((root_ / "Product.log").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
    {
        DispatchLogger logger(Level::info, std::move(file), console(), errors(), fixed_clock());
        auto written = std::async(std::launch::async, [&] {
            for (int i = 0; i < 1000; ++i)
                logger.write(Level::info, "app", fmt::format("record {}", i));
        });
        // A thousand waits of 50 ms would take 50 s.
        ASSERT_EQ(written.wait_for(seconds(20)), std::future_status::ready)
            << "records waited for the lock each time";
        // Once the lock is released, the next record must follow record 999 in order.
        ASSERT_EQ(0, ::flock(other.get(), LOCK_UN));
        logger.write(Level::info, "app", "after");
    }
    const std::string text = file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1001);
    EXPECT_THAT(text,
                HasSubstr("[app][INFO] record 999\n[2024-03-07][08:05:09][app][INFO] after\n"));
}

// The process's file size limit, lowered for one test; writes past it then come back short.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is lowered, so a write past the limit comes back short
    // or with EFBIG instead of ending the process. The hard limit is kept as it was.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores the old limit and then the old handler, leaving the process as the constructor
    // found it.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit old_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(Dispatch, RecordCutShortLeavesNoPartOfItBehind) {
    const std::string first = "[2024-03-07][08:05:09][app][INFO] first\n";
    const std::string long_message(100, 'l');
    // Pipes know no file size limit, so only the log file meets it.
    test_support::Pipe console;
    test_support::Pipe errors;
    {
        DispatchLogger logger(Level::info, open_file(), console.writer(), errors.writer(),
                              fixed_clock());
        logger.write(Level::info, "app", "first");
        {
            // The file may grow only 50 bytes past the first line. The long line (34 + 100 + 1 =
            // 135 bytes) cannot fit, and whatever part was written is removed. The "fits" line (39
            // bytes) can.
            const FileSizeLimit limit(first.size() + 50);
            logger.write(Level::info, "app", long_message);
            EXPECT_EQ(file_text(), first);
            logger.write(Level::info, "app", "fits");
        }
        logger.write(Level::info, "app", "after");
    }
    // The file holds no trace of the long record, and the lines around it follow in order once the
    // limit is lifted.
    EXPECT_EQ(file_text(), first + "[2024-03-07][08:05:09][app][INFO] fits\n" +
                               "[2024-03-07][08:05:09][app][INFO] after\n");
    EXPECT_THAT(errors.read_available(),
                AllOf(HasSubstr("\tattempted to log: " + long_message + "\n"),
                      HasSubstr("\tlogging error: " + system_error_text(EFBIG) + "\n")));
}

} // namespace
} // namespace ostrel::agent::log_output
