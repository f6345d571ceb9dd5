#include "log_output.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::log_output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-03-07 08:05:09.750 UTC: every field needs its leading zero, and the fraction must not round.
const system_clock::time_point fixed_time =
    sys_days{year{2024} / March / 7} + hours{8} + minutes{5} + seconds{9} + milliseconds{750};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_stream(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A fresh folder per test under the system's temporary folder, removed afterwards.
class TempFolder : public ::testing::Test {
protected:
    TempFolder() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / fmt::format("ostrel-log-{}-{}-{}-{}",
                                                        info->test_suite_name(), info->name(),
                                                        ::getpid(), counter++);
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~TempFolder() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
};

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

using LogFile = TempFolder;

TEST_F(LogFile, DeletesFileOverSizeLimitAndAppendsToOneAtTheLimit) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {{max_file_size + 1, false}, {max_file_size, true}, {10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path file = root_ / "Product.log";
        const std::string old(c.size, 'x');
        std::ofstream(file, std::ios::binary) << old;

        Result<int> fd = open_log_file(root_, "Product");
        ASSERT_TRUE(fd.ok()) << fd.error().text;
        ASSERT_EQ(::write(*fd, "new\n", 4), 4);
        ::close(*fd);

        EXPECT_EQ(read_file(file), c.kept ? old + "new\n" : "new\n");
    }
}

TEST_F(LogFile, CreatesMissingNestedFolderAndFileWithUmaskedModes) {
    const fs::path folder = root_ / "a" / "b" / "logs";
    Result<int> fd = open_log_file(folder, "Product");
    ASSERT_TRUE(fd.ok()) << fd.error().text;
    ::close(*fd);

    const mode_t mask = current_umask();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
    ASSERT_EQ(::stat((folder / "Product.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogFile, FailsWhenFolderOrFilePathIsTheWrongKind) {
    // A file where the folder should be is left alone; opening the log file inside it fails.
    const fs::path file_as_folder = root_ / "logs";
    std::ofstream(file_as_folder) << "not a folder";
    Result<int> fd = open_log_file(file_as_folder, "Product");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text, fmt::format("cannot open log file {}: Not a directory (os error 20)",
                                           (file_as_folder / "Product.log").string()));
    EXPECT_EQ(read_file(file_as_folder), "not a folder");

    const fs::path folder_as_file = root_ / "other" / "Product.log";
    fs::create_directories(folder_as_file);
    fd = open_log_file(root_ / "other", "Product");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text, fmt::format("cannot open log file {}: Is a directory (os error 21)",
                                           folder_as_file.string()));
}

TEST_F(LogFile, FifoOrDeviceAtTheFilePathFailsAtOnce) {
    const fs::path lonely = root_ / "lonely";
    fs::create_directories(lonely);
    ASSERT_EQ(0, ::mkfifo((lonely / "Product.log").c_str(), 0600));
    const fs::path read = root_ / "read";
    fs::create_directories(read);
    ASSERT_EQ(0, ::mkfifo((read / "Product.log").c_str(), 0600));
    const int reader = ::open((read / "Product.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path device = root_ / "device";
    fs::create_directories(device);
    fs::create_symlink("/dev/null", device / "Product.log");

    struct Case {
        fs::path folder;
        std::string reason;
    };
    const Case cases[] = {
        {lonely, "No such device or address (os error 6)"},
        {read, "not a regular file (a FIFO)"},
        {device, "not a regular file (a device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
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
        Result<int> fd = opened.get();
        if (fd.ok())
            ::close(*fd);
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.error().text, fmt::format("cannot open log file {}: {}",
                                               (c.folder / "Product.log").string(), c.reason));
    }
    ::close(reader);
}

TEST_F(LogFile, FolderThatCannotBeCreatedNamesTheFolder) {
    // A file in place of a parent folder stops creation, whoever runs the test.
    std::ofstream(root_ / "parent") << "";
    const fs::path folder = root_ / "parent" / "logs";
    Result<int> fd = open_log_file(folder, "Product");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text,
              fmt::format("cannot create logs folder {}: Not a directory (os error 20)",
                          folder.string()));
}

TEST_F(LogFile, InstallWithThresholdOffCreatesFileAndWritesNothing) {
    const fs::path folder = root_ / "logs";
    ASSERT_TRUE(install(folder, "Product", Level::off).ok());
    EXPECT_FALSE(log::enabled(Level::error, "app"));
    log::error("app", "never written");
    EXPECT_TRUE(fs::is_regular_file(folder / "Product.log"));
    EXPECT_EQ(fs::file_size(folder / "Product.log"), 0u);
}

TEST_F(LogFile, InstallFailureSaysWhatFailed) {
    std::ofstream(root_ / "logs") << "";
    const Result<void> installed = install(root_ / "logs", "Product", Level::info);
    ASSERT_FALSE(installed.ok());
    EXPECT_THAT(installed.error().text, StartsWith("cannot open log file "));
}

// A logger on a real file, a temporary console stream and a captured error stream, at a fixed time.
class Dispatch : public TempFolder {
protected:
    Dispatch()
        : console_(std::tmpfile()) {}
    ~Dispatch() override {
        if (console_ != nullptr)
            std::fclose(console_);
    }

    int open_file() {
        Result<int> fd = open_log_file(root_, "Product");
        EXPECT_TRUE(fd.ok());
        return fd.ok() ? *fd : -1;
    }
    std::string file_text() const { return read_file(root_ / "Product.log"); }

    std::FILE* console_;
    std::ostringstream errors_;
};

TEST_F(Dispatch, WritesEachAdmittedRecordToFileAndConsole) {
    ASSERT_NE(console_, nullptr);
    {
        DispatchLogger logger(Level::info, open_file(), console_, errors_,
                              [] { return fixed_time; });
        EXPECT_TRUE(logger.enabled(Level::info, "app"));
        EXPECT_FALSE(logger.enabled(Level::debug, "app"));
        logger.write(Level::info, "app", "App Ready!");
        logger.write(Level::debug, "app", "below threshold");
        logger.write(Level::warn, "ostrel::http", "not from the agent");
        logger.write(Level::error, "ostrel::http", "Err: bind");
    }
    const std::string expected = "[2024-03-07][08:05:09][app][INFO] App Ready!\n"
                                 "[2024-03-07][08:05:09][ostrel::http][ERROR] Err: bind\n";
    EXPECT_EQ(file_text(), expected);
    EXPECT_EQ(read_stream(console_), expected);
    EXPECT_EQ(errors_.str(), "");
}

TEST_F(Dispatch, FailedOutputGivesNoticeWhileTheOtherStillGetsTheLine) {
    ASSERT_NE(console_, nullptr);
    const std::string_view message = "say \"hi\"\n\tthen\\go";
    const std::string line = "[2024-03-07][08:05:09][app][DEBUG] say \"hi\"\n\tthen\\go\n";
    const std::string notice_head =
        "Error performing logging.\n\tattempted to log: say \"hi\"\n\tthen\\go\n\trecord: Record { "
        "level: DEBUG, target: \"app\", message: \"say \\\"hi\\\"\\n\\tthen\\\\go\" }\n\tlogging "
        "error: ";

    {
        SCOPED_TRACE("closed file descriptor");
        DispatchLogger logger(Level::debug, -1, console_, errors_, [] { return fixed_time; });
        logger.write(Level::debug, "app", message);
        EXPECT_EQ(read_stream(console_), line);
        EXPECT_EQ(errors_.str(), notice_head + "Bad file descriptor (os error 9)\n");
    }

    // The remaining cases write to /dev/full.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full, which only Linux has";
    errors_.str("");
    {
        SCOPED_TRACE("file on a full disk");
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        std::FILE* console = std::tmpfile();
        ASSERT_NE(console, nullptr);
        {
            DispatchLogger logger(Level::debug, full, console, errors_, [] { return fixed_time; });
            logger.write(Level::debug, "app", message);
        }
        EXPECT_EQ(read_stream(console), line);
        std::fclose(console);
        EXPECT_EQ(errors_.str(), notice_head + "No space left on device (os error 28)\n");
    }

    errors_.str("");
    {
        SCOPED_TRACE("console on a full disk");
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        {
            DispatchLogger logger(Level::debug, open_file(), full, errors_,
                                  [] { return fixed_time; });
            logger.write(Level::debug, "app", message);
            logger.write(Level::debug, "app", message);
        }
        std::fclose(full);
        EXPECT_EQ(file_text(), line + line);
        const std::string notice = notice_head + "No space left on device (os error 28)\n";
        EXPECT_EQ(errors_.str(), notice + notice);
    }
}

TEST_F(Dispatch, FailingErrorStreamIsIgnored) {
    ASSERT_NE(console_, nullptr);
    std::ostream broken(nullptr);
    {
        DispatchLogger logger(Level::info, -1, console_, broken, [] { return fixed_time; });
        logger.write(Level::info, "app", "first");
        logger.write(Level::info, "app", "second");
    }
    EXPECT_EQ(read_stream(console_), "[2024-03-07][08:05:09][app][INFO] first\n"
                                     "[2024-03-07][08:05:09][app][INFO] second\n");
}

TEST_F(Dispatch, ConcurrentWritersNeverInterleaveLines) {
    ASSERT_NE(console_, nullptr);
    constexpr int thread_count = 4;
    constexpr int records_per_thread = 200;
    // Long lines make a torn write likely if the lock were missing.
    const auto message = [](int thread, int record) {
        return fmt::format("{}-{}-{}", thread, record,
                           std::string(3000, static_cast<char>('a' + thread)));
    };
    {
        DispatchLogger logger(Level::info, open_file(), console_, errors_,
                              [] { return fixed_time; });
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
    for (const auto& [name, text] :
         {std::pair{"file", file_text()}, std::pair{"console", read_stream(console_)}}) {
        SCOPED_TRACE(name);
        std::istringstream lines(text);
        std::set<std::string> seen;
        std::size_t line_count = 0;
        for (std::string line; std::getline(lines, line); ++line_count) {
            ASSERT_TRUE(expected.count(line) == 1) << line.substr(0, 80);
            seen.insert(line);
        }
        EXPECT_EQ(line_count, expected.size());
        EXPECT_EQ(seen.size(), expected.size());
    }
    EXPECT_EQ(errors_.str(), "");
}

} // namespace
} // namespace ostrel::log_output
