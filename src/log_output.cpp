#include "log_output.hpp"

#include <array>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::log_output {
namespace {

std::string render_record(log::Level level, std::string_view target, std::string_view message) {
    return fmt::format("Record {{ level: {}, target: {}, message: {} }}", log::level_name(level),
                       debug_quoted(target), debug_quoted(message));
}

} // namespace

Result<log::Level> parse_threshold(std::string_view text) {
    static constexpr std::array levels = {log::Level::off,  log::Level::error, log::Level::warn,
                                          log::Level::info, log::Level::debug, log::Level::trace};
    for (const log::Level level : levels) {
        if (equals_ignoring_ascii_case(text, log::level_name(level)))
            return level;
    }
    return Error{fmt::format("unknown log level {}; expected one of off, error, warn, info, debug, "
                             "trace",
                             debug_quoted(text))};
}

bool admits(log::Level threshold, log::Level level, std::string_view target) {
    if (threshold == log::Level::off || level == log::Level::off)
        return false;
    if (static_cast<int>(level) > static_cast<int>(threshold))
        return false;
    return level == log::Level::error || target == log::app_target;
}

std::string format_line(std::chrono::system_clock::time_point when, log::Level level,
                        std::string_view target, std::string_view message) {
    // Whole seconds, rounded down even before 1970, so the fraction never carries into the text.
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                       log::level_name(level), message);
}

std::string log_file_name(std::string_view product_name) {
    return fmt::format("{}.log", product_name);
}

Result<int> open_log_file(const std::filesystem::path& logs_folder, std::string_view product_name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(logs_folder, ec)) {
        // create_directories uses mode 0777, which mkdir reduces by the umask.
        fs::create_directories(logs_folder, ec);
        if (ec)
            return Error{fmt::format("cannot create logs folder {}: {}", logs_folder.string(),
                                     os_error_text(ec.value()))};
    }

    // The size is judged on the opened file, which must be a regular one: a FIFO or device at the
    // path fails here at once instead of blocking the start.
    const fs::path file = logs_folder / log_file_name(product_name);
    const auto open = [&]() -> Result<file::Descriptor> {
        auto fd = file::open_for_appending(file.c_str(), 0666);
        if (!fd)
            return Error{
                fmt::format("cannot open log file {}: {}", file.string(), fd.error().text)};
        return fd;
    };
    auto fd = open();
    if (!fd)
        return fd.error();
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return Error{
            fmt::format("cannot examine log file {}: {}", file.string(), os_error_text(errno))};
    if (static_cast<std::uintmax_t>(info.st_size) > max_file_size) {
        if (::unlink(file.c_str()) != 0)
            return Error{fmt::format("cannot delete oversized log file {}: {}", file.string(),
                                     os_error_text(errno))};
        fd = open();
        if (!fd)
            return fd.error();
    }
    return fd->release();
}

DispatchLogger::DispatchLogger(log::Level threshold, int file_fd, std::FILE* console,
                               std::ostream& errors, Clock clock)
    : threshold_(threshold)
    , file_(file_fd)
    , console_(console)
    , errors_(errors)
    , clock_(std::move(clock)) {}

bool DispatchLogger::enabled(log::Level level, std::string_view target) const {
    return admits(threshold_, level, target);
}

void DispatchLogger::write(log::Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target))
        return;
    const std::string line = format_line(clock_(), level, target, message);
    if (Result<void> written = write_file(line); !written)
        report_failure(level, target, message, written.error());
    if (Result<void> written = write_console(line); !written)
        report_failure(level, target, message, written.error());
}

Result<void> DispatchLogger::write_file(std::string_view line) {
    std::lock_guard lock(file_mutex_);
    return file::write_all(file_.get(), line);
}

Result<void> DispatchLogger::write_console(std::string_view line) {
    std::lock_guard lock(console_mutex_);
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), console_) == line.size() &&
                         std::fflush(console_) == 0;
    if (written)
        return {};
    const int code = errno;
    // Lets the next record try again, e.g. once a full disk has room.
    std::clearerr(console_);
    return Error{code != 0 ? os_error_text(code) : "failed to write whole buffer"};
}

void DispatchLogger::report_failure(log::Level level, std::string_view target,
                                    std::string_view message, const Error& error) {
    const std::string notice =
        fmt::format("Error performing logging.\n\tattempted to log: {}\n\trecord: {}\n\tlogging "
                    "error: {}\n",
                    message, render_record(level, target, message), error.text);
    std::lock_guard lock(errors_mutex_);
    errors_ << notice << std::flush;
    // Nowhere left to report to: drop the notice, but let a later one try again.
    if (!errors_)
        errors_.clear();
}

Result<void> install(const std::filesystem::path& logs_folder, std::string_view product_name,
                     log::Level threshold) {
    Result<int> file = open_log_file(logs_folder, product_name);
    if (!file)
        return file.error();
    int fd = *file;
    if (threshold == log::Level::off) {
        // Nothing will ever be written: keep the file created but hold no descriptor.
        ::close(fd);
        fd = -1;
    }
    log::install(std::make_unique<DispatchLogger>(threshold, fd, stdout, std::cerr));
    return {};
}

} // namespace ostrel::log_output
