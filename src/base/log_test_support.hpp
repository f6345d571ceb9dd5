#pragma once

// A logger for the unit tests of any layer: installed as the process-wide one, it keeps the
// records it admits.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace ostrel::test_support {

struct LoggedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

/// Keeps every record it admits: all of them, or none with `admit` false. Thread-safe.
class RecordingLogger final : public log::Logger {
public:
    /// Makes a new recorder the process-wide logger; it lives until the process ends.
    static RecordingLogger& install(bool admit = true) {
        auto logger = std::make_unique<RecordingLogger>(admit);
        RecordingLogger& ref = *logger;
        log::install(std::move(logger));
        return ref;
    }

    explicit RecordingLogger(bool admit)
        : admit_(admit) {}
    bool enabled(log::Level, std::string_view) const override { return admit_; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    }

    std::vector<LoggedRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : records())
            out.push_back(record.message);
        return out;
    }
    /// Each record as "LEVEL|target|message".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : records())
            out.push_back(fmt::format("{}|{}|{}", log::level_name(record.level), record.target,
                                      record.message));
        return out;
    }
    /// Whether any of `lines()` holds `text`.
    bool contains(std::string_view text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    const bool admit_;
    mutable std::mutex mutex_;
    std::vector<LoggedRecord> records_;
};

} // namespace ostrel::test_support
