#include "agent/log_output.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/users.hpp"
#include "platform/build_facts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::agent::log_output {
namespace {

namespace fs = std::filesystem;

std::string render_record(log::Level level, std::string_view target, std::string_view message) {
    return fmt::format("Record {{ level: {}, target: {}, message: {} }}", log::level_name(level),
                       debug_quoted(target), debug_quoted(message));
}

std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string notices_left_out(std::uint64_t count) {
    return fmt::format("Error performing logging: {} left out\n",
                       count_of(count, "similar notice", "similar notices"));
}

// Creates `folder` and the missing folders above it with `mode` (less the umask). Whatever is
// already at the path is left for the open inside it to judge: a system may report a folder that
// exists in a read-only place as unwritable rather than as existing.
Result<void> create_folders(const fs::path& folder, mode_t mode) {
    const auto make = [&]() -> std::optional<int> {
        if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST)
            return std::nullopt;
        const int error = errno;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0)
            return std::nullopt;
        return error;
    };
    std::optional<int> error = make();
    if (error == ENOENT && folder.has_relative_path() && folder.has_parent_path()) {
        if (Result<void> parent = create_folders(folder.parent_path(), mode); !parent)
            return parent;
        error = make();
    }
    if (error)
        return Error{os_error_text(*error)};
    return {};
}

// Whether the log may go into `folder` (opened, `info` its fstat): nobody but the agent's user and
// root may put another file in its place. A sticky folder lets each user replace only their own
// files, and a file someone else made there is refused by `check_file`.
Result<void> check_folder(const fs::path& folder, const struct stat& info) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return Error{fmt::format("cannot use logs folder {}: it belongs to {}, who could replace "
                                 "the log in it",
                                 folder.string(), users::describe(info.st_uid))};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return Error{
            fmt::format("cannot use logs folder {}: it has mode {:04o}, so others could "
                        "replace the log in it; let only its owner write it: chmod go-w {}",
                        folder.string(), info.st_mode & 07777, shell_quoted(folder.native()))};
    return {};
}

// Whether the opened log file (`info` its fstat) is the agent's user's own, for the user alone to
// change, and nothing else: starting over cuts a file under every name it has.
Result<void> check_file(const fs::path& path, const struct stat& info) {
    const uid_t user = ::geteuid();
    if (info.st_uid != user)
        return Error{fmt::format("cannot use log file {}: it belongs to {}, not to the user "
                                 "running the agent, {}",
                                 path.string(), users::describe(info.st_uid),
                                 users::describe(user))};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{fmt::format("cannot use log file {}: it has mode {:04o}, so others may write "
                                 "it; let only its owner write it: chmod go-w {}",
                                 path.string(), info.st_mode & 07777, shell_quoted(path.native()))};
    if (info.st_nlink > 1)
        return Error{fmt::format("cannot use log file {}: it has {} names (hard links), and "
                                 "starting it over would cut the file under the others too",
                                 path.string(), info.st_nlink)};
    return {};
}

// Takes the lock of `fd` (the logs folder) without waiting. False only when another open
// description holds it; a file system without locks leaves this process in charge as if it held
// it.
bool take_holders_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno != EWOULDBLOCK;
    }
    return true;
}

// Takes the log file's lock for one record, waiting at most `patience`: an agent holds it only
// while it writes a line. False when it is not had in time, or the file system has no locks: the
// record is then written without it.
bool lock_for_record(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
}

void unlock_record(int fd) {
    ::flock(fd, LOCK_UN);
}

// Writes all of `text` at the end of `fd` (opened with O_APPEND). A write cut short (a full disk,
// the file size limit) is undone, so the file never ends in part of a line.
Result<void> append_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        std::string reason = n < 0 ? os_error_text(errno) : "failed to write whole buffer";
        if (done == 0)
            return Error{std::move(reason)};
        // With O_APPEND the offset is the end of what this write added.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(done)) != 0)
            reason +=
                fmt::format("; the part written could not be removed: {}", os_error_text(errno));
        return Error{std::move(reason)};
    }
    return {};
}

std::optional<fs::path> installed_file;
// The logger that `install` made; it lives until the process ends.
std::atomic<DispatchLogger*> installed_logger{nullptr};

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

Result<LogFile> open_log_file(const fs::path& logs_folder, std::string_view product_name) {
    // For the user alone: the records name the user's files, ids and requests.
    if (Result<void> created = create_folders(logs_folder, 0700); !created)
        return Error{fmt::format("cannot create logs folder {}: {}", logs_folder.string(),
                                 created.error().text)};

    // The folder that was judged is the folder the file is opened in.
    LogFile file{{}, logs_folder / log_file_name(product_name), false};
    file::Descriptor folder(
        ::open(logs_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    struct stat folder_info {};
    if (!folder || ::fstat(folder.get(), &folder_info) != 0)
        return Error{
            fmt::format("cannot open log file {}: {}", file.path.string(), os_error_text(errno))};
    if (Result<void> usable = check_folder(logs_folder, folder_info); !usable)
        return usable.error();

    // The file must be a regular one, judged on the opened descriptor: a FIFO or device at the
    // path fails here at once instead of blocking the start.
    auto fd = file::open_for_appending(folder.get(), log_file_name(product_name).c_str(),
                                       S_IRUSR | S_IWUSR);
    if (!fd)
        return Error{
            fmt::format("cannot open log file {}: {}", file.path.string(), fd.error().text)};
    file.fd = std::move(*fd);
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0)
        return Error{fmt::format("cannot examine log file {}: {}", file.path.string(),
                                 os_error_text(errno))};
    if (Result<void> usable = check_file(file.path, info); !usable)
        return usable.error();

    // The folder's lock says that an agent runs on the file; it lives as long as the descriptor,
    // which no child inherits.
    file.holder = take_holders_lock(folder.get());
    file.folder = std::move(folder);
    if (!file.holder || static_cast<std::uintmax_t>(info.st_size) <= max_file_size)
        return file;
    // Cut in place, under the lock that each record takes: the lock is the file's own, and an
    // agent of an earlier version holds it for as long as it runs, whose file is left alone.
    if (!lock_for_record(file.fd.get(), std::chrono::milliseconds(0)))
        return file;
    Result<void> cut;
    if (::fstat(file.fd.get(), &info) != 0 ||
        (static_cast<std::uintmax_t>(info.st_size) > max_file_size &&
         ::ftruncate(file.fd.get(), 0) != 0))
        cut = Error{fmt::format("cannot start oversized log file {} over: {}", file.path.string(),
                                os_error_text(errno))};
    unlock_record(file.fd.get());
    if (!cut)
        return cut.error();
    return file;
}

Placement place_log_file(const fs::path& logs_folder, const Result<fs::path>& user_folder,
                         std::string_view product_name) {
    Result<LogFile> configured = open_log_file(logs_folder, product_name);
    if (configured)
        return {std::move(*configured), std::nullopt};
    const std::string& reason = configured.error().text;
    if (!user_folder)
        return {std::nullopt,
                fmt::format("{}; no per-user logs folder: {}; logging to standard output alone",
                            reason, user_folder.error().text)};
    Result<LogFile> own = open_log_file(*user_folder, product_name);
    if (!own)
        return {std::nullopt,
                fmt::format("{}; {}; logging to standard output alone", reason, own.error().text)};
    std::string note = fmt::format("{}; logging to {} instead", reason, own->path.string());
    return {std::move(*own), std::move(note)};
}

DispatchLogger::DispatchLogger(log::Level threshold, std::optional<LogFile> file, int console_fd,
                               int errors_fd, Clock clock, std::uintmax_t file_bound,
                               log::RateLimit::Clock notice_clock)
    : threshold_(threshold)
    , clock_(std::move(clock))
    , file_bound_(file_bound)
    , file_(std::move(file))
    , notices_("Error performing logging", notices_per_second, std::move(notice_clock))
    , errors_(
          errors_fd, errors_capacity,
          [](std::uint64_t dropped, const log::ConsoleWriter::Entry&) {
              return log::ConsoleWriter::Entry{notices_left_out(dropped), log::Level::off, {}, {}};
          })
    , console_(
          console_fd, console_capacity,
          [this](std::uint64_t dropped, const log::ConsoleWriter::Entry& next) {
              // At the level of the record after the gap, so it passes wherever that one did.
              std::string message = fmt::format("standard output could not keep up: {} left out",
                                                count_of(dropped, "record", "records"));
              std::string line = format_line(clock_(), next.level, log::app_target, message);
              return log::ConsoleWriter::Entry{std::move(line), next.level,
                                               std::string(log::app_target), std::move(message)};
          },
          [this](const log::ConsoleWriter::Entry& entry, const Error& error) {
              report_failure(entry.level, entry.target, entry.message, error);
          }) {}

bool DispatchLogger::enabled(log::Level level, std::string_view target) const {
    return admits(threshold_, level, target);
}

void DispatchLogger::write(log::Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target))
        return;
    const auto now = clock_();
    std::string line = format_line(now, level, target, message);
    if (Result<void> written = write_file(now, level, line); !written)
        report_failure(level, target, message, written.error());
    console_.offer({std::move(line), level, std::string(target), std::string(message)});
}

bool DispatchLogger::drain_until(std::chrono::steady_clock::time_point deadline) {
    // The console first: its failures add notices for the errors writer.
    const bool console_drained = console_.drain_until(deadline);
    return errors_.drain_until(deadline) && console_drained;
}

std::optional<fs::path> DispatchLogger::file_path() const {
    if (!file_)
        return std::nullopt;
    return file_->path;
}

Result<void> DispatchLogger::write_file(std::chrono::system_clock::time_point now, log::Level level,
                                        std::string_view line) {
    std::lock_guard lock(file_mutex_);
    if (!file_)
        return {};
    // Every agent that writes the file keeps it within the bound: under the file's lock, the size
    // read, a start over and the line are one step among them all.
    const int fd = file_->fd.get();
    const bool locked = lock_for_record(fd, lock_patience_);
    // Someone holds the lock for longer than a line takes: later records do not wait for it.
    lock_patience_ = locked ? record_lock_patience : std::chrono::milliseconds(0);
    Result<void> written = write_within_bound(now, level, line);
    if (locked)
        unlock_record(fd);
    return written;
}

Result<void> DispatchLogger::write_within_bound(std::chrono::system_clock::time_point now,
                                                log::Level level, std::string_view line) {
    const int fd = file_->fd.get();
    // The file itself says how large it is: other agents write to it too, and another tool may
    // have cut it.
    struct stat info {};
    const std::uintmax_t size =
        ::fstat(fd, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    if (size > 0 && size + line.size() > file_bound_) {
        if (::ftruncate(fd, 0) != 0)
            return Error{fmt::format("cannot start the log file over: {}", os_error_text(errno))};
        // At the level of the record that follows, so it passes wherever that one did.
        const std::string note =
            format_line(now, level, log::app_target,
                        fmt::format("the log file started over: it reached its limit of {} bytes",
                                    file_bound_));
        if (Result<void> noted = append_whole(fd, note); !noted)
            return noted;
    }
    return append_whole(fd, line);
}

void DispatchLogger::report_failure(log::Level level, std::string_view target,
                                    std::string_view message, const Error& error) {
    const log::RateLimit::Verdict verdict = notices_.admit();
    if (!verdict.admitted)
        return;
    std::string notice = verdict.left_out > 0 ? notices_left_out(verdict.left_out) : "";
    notice +=
        fmt::format("Error performing logging.\n\tattempted to log: {}\n\trecord: {}\n\tlogging "
                    "error: {}\n",
                    message, render_record(level, target, message), error.text);
    // When even the error descriptor cannot take it, the notice is gone: there is nowhere left.
    errors_.offer({std::move(notice), log::Level::off, {}, {}});
}

void install(const fs::path& logs_folder, const Result<fs::path>& user_folder,
             std::string_view product_name, log::Level threshold) {
    Placement placement = place_log_file(logs_folder, user_folder, product_name);
    if (threshold == log::Level::off) {
        // Nothing will ever be written: keep the file created but hold no descriptor.
        placement.file.reset();
    }
    const bool shared = placement.file && !placement.file->holder;
    auto logger = std::make_unique<DispatchLogger>(threshold, std::move(placement.file),
                                                   STDOUT_FILENO, STDERR_FILENO);
    installed_file = logger->file_path();
    installed_logger = logger.get();
    log::install(std::move(logger));

    // The paths come from settings and the environment: escaped like any outside text.
    if (placement.fallback_note)
        log::error(log::app_target, "{}", log::escaped(*placement.fallback_note));
    if (shared)
        log::warn(log::app_target,
                  "the log file {} is held by another running agent: appending to it without "
                  "starting it over",
                  log::escaped(installed_file->native()));
}

void DispatchLogger::notice(std::string text) {
    errors_.offer({std::move(text), log::Level::off, {}, {}});
}

namespace {

void say_on_stderr(std::string_view kind, std::string_view text) {
    // Outside text: escaped, so it stays one line and reaches no terminal as a control sequence.
    std::string line = fmt::format("{}: {}: {}\n", platform::build_facts::command_name, kind,
                                   escape_controls(text));
    if (DispatchLogger* logger = installed_logger.load()) {
        logger->notice(std::move(line));
        return;
    }
    // Before the logger, only the main thread runs: nothing else to hold up.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void warn_on_stderr(std::string_view warning) {
    say_on_stderr("warning", warning);
}

void error_on_stderr(std::string_view error) {
    say_on_stderr("error", error);
}

std::optional<fs::path> installed_log_file() {
    return installed_file;
}

} // namespace ostrel::agent::log_output
