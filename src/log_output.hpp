#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace ostrel::log_output {

/// The log file is deleted at startup when it is larger than this many bytes.
inline constexpr std::uintmax_t max_file_size = 40000;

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

/// Prepares the log file "<product_name>.log" in `logs_folder`: creates the folder (and parents)
/// when nothing exists there, deletes a file over `max_file_size`, opens it for appending.
/// Returns a descriptor the caller owns.
Result<int> open_log_file(const std::filesystem::path& logs_folder, std::string_view product_name);

/// Writes every admitted record as one line to a file and to a console stream. A failed write
/// to one output leaves the other alone and puts a notice on `errors`; when that fails too the
/// record is dropped silently. Safe to call from any thread.
class DispatchLogger final : public log::Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    /// Takes ownership of `file_fd` (closed on destruction; -1 for none). `console` and `errors`
    /// are borrowed and must outlive the logger.
    DispatchLogger(log::Level threshold, int file_fd, std::FILE* console, std::ostream& errors,
                   Clock clock = &std::chrono::system_clock::now);

    DispatchLogger(const DispatchLogger&) = delete;
    DispatchLogger& operator=(const DispatchLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    /// Applies the admission rule again, so a direct call below the threshold writes nothing.
    void write(log::Level level, std::string_view target, std::string_view message) override;

private:
    Result<void> write_file(std::string_view line);
    Result<void> write_console(std::string_view line);
    void report_failure(log::Level level, std::string_view target, std::string_view message,
                        const Error& error);

    const log::Level threshold_;
    const file::Descriptor file_;
    std::FILE* const console_;
    std::ostream& errors_;
    const Clock clock_;
    std::mutex file_mutex_;
    std::mutex console_mutex_;
    std::mutex errors_mutex_;
};

/// Sets up the log file, then makes a `DispatchLogger` on that file, standard output and standard
/// error the process-wide logger. With the threshold off the file is still created, then closed.
Result<void> install(const std::filesystem::path& logs_folder, std::string_view product_name,
                     log::Level threshold);

} // namespace ostrel::log_output
