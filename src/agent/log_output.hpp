#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/log_console.hpp"
#include "base/log_rate_limit.hpp"
#include "base/result.hpp"

#include <sys/types.h>

namespace ostrel::agent::log_output {

/// At start, a log file that nobody else holds starts over when it is larger than this many bytes.
inline constexpr std::uintmax_t max_file_size = 40000;
/// While running, the file starts over when a record would take it past this many bytes, whichever
/// agent writes it.
inline constexpr std::uintmax_t running_file_bound = 4 * 1024 * 1024;
/// How long a record waits for the log file's lock, which an agent holds while it writes one line.
inline constexpr std::chrono::milliseconds record_lock_patience{50};
/// Bytes of records queued for standard output, and of notices for standard error, beyond which
/// more are dropped and counted.
inline constexpr std::size_t console_capacity = 256 * 1024;
inline constexpr std::size_t errors_capacity = 64 * 1024;
/// Failure notices on standard error per second; the rest are counted.
inline constexpr unsigned notices_per_second = 10;

/// "off", "error", "warn", "info", "debug" or "trace", ignoring ASCII case. The error text
/// describes the rejected input; the caller adds its own context.
Result<log::Level> parse_threshold(std::string_view text);

/// Whether a record is written: the threshold is not off, the level is within it, and the record is
/// an error or comes from the agent itself (target exactly "app").
bool admits(log::Level threshold, log::Level level, std::string_view target);

/// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n" with the time in UTC. Thread-safe.
std::string format_line(std::chrono::system_clock::time_point when, log::Level level,
                        std::string_view target, std::string_view message);

/// "<product_name>.log": the log file's name inside the logs folder.
std::string log_file_name(std::string_view product_name);

/// An open log file.
struct LogFile {
    file::Descriptor fd;
    std::filesystem::path path;
    /// Whether this process is the agent that holds the file: it holds the lock of the folder
    /// (or the file system has no locks). Only the holder starts an oversized file over at start;
    /// every agent keeps it within the bound while running.
    bool holder = false;
    /// The folder the file was opened in, open for as long as the file is: its lock is the
    /// holder's.
    file::Descriptor folder = {};
};

/// Prepares the log file "<product_name>.log" in `logs_folder`, where nobody but the agent's user
/// (and root) can read it or put another file in its place:
/// - creates the folder and its missing parents for the user alone (0700, less the umask), and
///   refuses a folder that another user (root aside) owns, or that its group or others may write
///   without its sticky bit: they could replace the log with a link to one of the user's files;
/// - opens the file for appending, never through a symbolic link at its name (a regular file
///   only; created 0600, less the umask), and keeps it only when it belongs to the agent's
///   effective user, neither its group nor others may write it, and it has no other name (a hard
///   link, which starting over would cut too);
/// - takes the folder's lock for as long as the file is open, unless another agent holds it. With
///   that lock, a file over `max_file_size` starts over, cut to nothing in place, when no one holds
///   the file's own lock, which each record takes (`DispatchLogger`) and an agent of an earlier
///   version holds while it runs.
/// The error names the path and the reason, and for a mode, the command that fixes it.
Result<LogFile> open_log_file(const std::filesystem::path& logs_folder,
                              std::string_view product_name);

/// Where the records go.
struct Placement {
    /// None: to standard output alone.
    std::optional<LogFile> file;
    /// Why the file is not in the logs folder the settings name, and where records go instead.
    std::optional<std::string> fallback_note;
};

/// The log file in `logs_folder`; when that cannot be used, the one in `user_folder`; when neither
/// can, none.
Placement place_log_file(const std::filesystem::path& logs_folder,
                         const Result<std::filesystem::path>& user_folder,
                         std::string_view product_name);

/// Writes every admitted record as one line to the log file and to the console. The file gets each
/// line whole or not at all, and is written on the calling thread. The console is written on a
/// thread of its own, so a reader that does not keep up never holds a caller: what it cannot take
/// is dropped, and a later line there says how many. A failed write to one output leaves the other
/// alone and puts a notice on the error descriptor (at most `notices_per_second`, then counted),
/// also from a thread of its own. Safe to call from any thread.
class DispatchLogger final : public log::Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    /// `file` none: no log file. `console_fd` and `errors_fd` are borrowed and must outlive the
    /// logger. The file starts over whenever a record would take it past `file_bound` bytes, as
    /// the file's size says, whatever other agents write to it: each record takes the file's lock
    /// for its size check, a start over and its line, waiting at most `record_lock_patience` (and
    /// after a wait in vain, not at all until the lock is had again), so that a lock someone
    /// holds for long never holds a record. `notice_clock` times the notices' rate limit.
    DispatchLogger(log::Level threshold, std::optional<LogFile> file, int console_fd, int errors_fd,
                   Clock clock = &std::chrono::system_clock::now,
                   std::uintmax_t file_bound = running_file_bound,
                   log::RateLimit::Clock notice_clock = &std::chrono::steady_clock::now);
    /// Waits until the console and the error descriptor have taken everything queued.
    ~DispatchLogger() override = default;

    DispatchLogger(const DispatchLogger&) = delete;
    DispatchLogger& operator=(const DispatchLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    /// Applies the admission rule again, so a direct call below the threshold writes nothing.
    void write(log::Level level, std::string_view target, std::string_view message) override;
    bool drain_until(std::chrono::steady_clock::time_point deadline) override;

    /// The log file's path; none when records go to the console alone.
    std::optional<std::filesystem::path> file_path() const;

    /// Queues `text` for the error descriptor, as it is, without waiting for it.
    void notice(std::string text);

private:
    Result<void> write_file(std::chrono::system_clock::time_point now, log::Level level,
                            std::string_view line);
    Result<void> write_within_bound(std::chrono::system_clock::time_point now, log::Level level,
                                    std::string_view line);
    void report_failure(log::Level level, std::string_view target, std::string_view message,
                        const Error& error);

    const log::Level threshold_;
    const Clock clock_;
    const std::uintmax_t file_bound_;
    std::mutex file_mutex_;
    std::optional<LogFile> file_;
    std::chrono::milliseconds lock_patience_ = record_lock_patience;
    log::RateLimit notices_;
    // Last, errors before console: their threads call back into the members above, and the
    // console's reports go to the errors writer, so the console's thread ends first.
    log::ConsoleWriter errors_;
    log::ConsoleWriter console_;
};

/// Places the log file (`place_log_file`), then makes a `DispatchLogger` on it, standard output
/// and standard error the process-wide logger. Its first record says where it logs when that is
/// not the logs folder the settings name, and that the file is shared when another agent holds
/// it. With the threshold off the file is still created, then closed. Never fails: at worst the
/// records go to standard output alone.
void install(const std::filesystem::path& logs_folder,
             const Result<std::filesystem::path>& user_folder, std::string_view product_name,
             log::Level threshold);

/// "ostrel: warning: <warning>" and a line feed on standard error, for what the operator must hear
/// while the agent starts (before a log exists, or with the log turned off): through the
/// installed logger's notices, which never wait for the descriptor, or written at once before
/// `install`. Control characters in `warning` are escaped.
void warn_on_stderr(std::string_view warning);

/// "ostrel: error: <error>" and a line feed on standard error, as `warn_on_stderr`: for a failure
/// that ends or cripples the start, so that the operator hears it even with the log off and
/// standard output gone.
void error_on_stderr(std::string_view error);

/// The log file of the logger that `install` made; none before, or when it logs to standard output
/// alone or not at all.
std::optional<std::filesystem::path> installed_log_file();

} // namespace ostrel::agent::log_output
