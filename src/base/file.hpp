#pragma once

// Files that other programs write (settings, the desktop state file, the autostart entry, the
// log file): opened without blocking, judged on the opened descriptor, read with a size cap.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

#include <sys/types.h>

/// Paths are C strings (`path.c_str()`): the system takes them so, and a hot caller need not build
/// a std::filesystem::path.
namespace ostrel::file {

/// Owns one open descriptor and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept
        : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Hands the descriptor to the caller, who must close it.
    int release();
    /// Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// Why a file could not be read. Callers keep their own answer for each: a missing autostart
/// entry is "not registered", while one that is a FIFO is a failure to read it.
enum class Failure {
    missing,          ///< nothing at the path (ENOENT)
    not_regular_file, ///< a folder, FIFO, device or socket (found on the descriptor, or on the
                      ///< path when such a kind cannot be opened at all)
    too_large,        ///< more bytes than the caller accepts
    unreadable,       ///< any other error of open, fstat or read
};

struct ReadError {
    Failure failure;
    /// The reason alone, for the caller to put after its own context: "No such file or directory
    /// (os error 2)", "not a regular file (a FIFO)", "too large: 70000 bytes, at most 65536 are
    /// accepted".
    std::string text;
};

/// Whether an open follows a symbolic link at the path's last component.
enum class LastLink {
    follow,
    refuse, ///< the open fails (an `unreadable` failure), whoever made the link
};

/// Opens `path` for reading with O_NONBLOCK (a FIFO with no writer never holds the caller),
/// O_NOCTTY and O_CLOEXEC, and keeps it only when the opened descriptor is a regular file; the
/// type is decided on the descriptor, so a path swapped after any earlier check is still judged
/// by what was opened.
Result<Descriptor, ReadError> open_regular_file(const char* path,
                                                LastLink last_link = LastLink::follow);

/// Reads the rest of `fd` (a regular file). A file whose size is over `max_bytes` is refused
/// without being read; one that grows while being read is refused one byte past the limit.
Result<std::string, ReadError> read_capped(const Descriptor& fd, std::size_t max_bytes);

/// `open_regular_file` then `read_capped`.
Result<std::string, ReadError> read_regular_file(const char* path, std::size_t max_bytes);

/// Opens `name` in the open folder `folder` for appending, creating it with `mode` (reduced by the
/// umask) when missing, without blocking, without becoming a controlling terminal and without
/// following a symbolic link at `name` ("a symbolic link, which is not followed"). Anything but
/// a regular file is refused at once: a FIFO without a reader or a socket fails to open, a FIFO
/// with a reader or a device is refused after the open; either way the reason names the kind
/// ("not a regular file (a FIFO)"). The error text is the reason alone, as for `ReadError`.
Result<Descriptor> open_for_appending(int folder, const char* name, mode_t mode);

/// Writes all of `bytes`, carrying on after short writes and interrupted calls. The error text is
/// the system's, as "No space left on device (os error 28)".
Result<void> write_all(int fd, std::string_view bytes);

} // namespace ostrel::file
