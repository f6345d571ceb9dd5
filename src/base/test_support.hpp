#pragma once

// Helpers shared by the unit tests: temporary folders, fake programs on PATH, environment
// variables set for one test, pipes read on demand, and running a coroutine to its end.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::test_support {

/// How the agent writes a system error: this system's own text for `error_number` and the number,
/// as "No such file or directory (os error 2)" on Linux. Tests compute it from the errno constant:
/// the numbers and texts differ between systems (ENXIO reads "Device not configured" on macOS).
inline std::string system_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
           ")";
}

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("ostrel-test-" + std::to_string(random()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    /// Writes `content` to `relative` below the folder, making the folders on the way.
    std::filesystem::path write(const std::filesystem::path& relative,
                                const std::string& content) const;

    /// Makes the folder `relative` below this one, with the folders on the way.
    std::filesystem::path folder(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(path_ / relative);
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

inline std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                            const std::string& content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, content);
    return file;
}

/// The pieces of `text` that each end in a NUL byte (as a fake program records its arguments).
inline std::vector<std::string> split_at_nul(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    return pieces;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Writes an executable shell script `dir/name` running `body`.
inline void write_script(const std::filesystem::path& dir, const std::string& name,
                         const std::string& body) {
    write_file(dir / name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
}

/// Sets (or, given nothing, unsets) an environment variable until destroyed, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

/// A pipe whose reading end the test controls: nothing is read until it asks.
class Pipe {
public:
    Pipe() {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("cannot make a pipe");
        reader_ = ends[0];
        writer_ = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_reader();
        ::close(writer_);
    }

    int writer() const { return writer_; }

    /// What the pipe holds now, without waiting for more.
    std::string read_available() {
        std::string text;
        // Left blocking, the read below would wait for a writer instead of returning.
        const int flags = ::fcntl(reader_, F_GETFL);
        if (flags < 0 || ::fcntl(reader_, F_SETFL, flags | O_NONBLOCK) < 0)
            throw std::runtime_error("cannot make the pipe non-blocking");
        char buffer[65536];
        for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        if (::fcntl(reader_, F_SETFL, flags) < 0)
            throw std::runtime_error("cannot make the pipe blocking again");
        return text;
    }

    /// Leaves the pipe without a reader: writes fail with EPIPE.
    void close_reader() {
        if (reader_ >= 0)
            ::close(reader_);
        reader_ = -1;
    }

private:
    int reader_ = -1;
    int writer_ = -1;
};

/// The current PATH with `dir` put first.
inline std::string path_with_first(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    return old ? dir.string() + ":" + old : dir.string();
}

/// Runs `task` on a private single-threaded io_context; throws if it takes longer than `limit`.
template <class T>
T run_to_end(boost::asio::awaitable<T> task,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    std::future<T> result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run_for(limit);
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("the task did not finish in time");
    return result.get();
}

} // namespace ostrel::test_support
