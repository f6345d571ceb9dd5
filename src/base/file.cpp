#include "base/file.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::file {
namespace {

std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

std::string not_regular_text(mode_t mode) {
    return fmt::format("not a regular file ({})", kind_of(mode));
}

std::string too_large_text(std::uintmax_t size, std::size_t max_bytes) {
    return fmt::format("too large: {} bytes, at most {} are accepted", size, max_bytes);
}

ReadError system_error(int error_number) {
    switch (error_number) {
    case ENOENT:
        return {Failure::missing, os_error_text(error_number)};
    case ENXIO: // a device without a driver: no file to read either
        return {Failure::not_regular_file, os_error_text(error_number)};
    default:
        return {Failure::unreadable, os_error_text(error_number)};
    }
}

// Why opening `path` (relative to the open folder `folder`, as for openat) failed. Some kinds
// cannot be opened at all: a socket (ENXIO on Linux, EOPNOTSUPP on macOS), a FIFO without a reader
// for writing (ENXIO). Their kind then says why, in the same words on both systems. Only words are
// chosen here: nothing was opened, so a path swapped since the open changes no decision.
ReadError open_error(int folder, const char* path, int error_number) {
    if (error_number == ENXIO || error_number == EOPNOTSUPP) {
        struct stat info {};
        if (::fstatat(folder, path, &info, 0) == 0 && !S_ISREG(info.st_mode))
            return {Failure::not_regular_file, not_regular_text(info.st_mode)};
    }
    return system_error(error_number);
}

// O_NONBLOCK was only there for the open.
bool clear_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens `path` without waiting on a FIFO and judges what was opened; the size is fstat's.
Result<std::pair<Descriptor, std::uintmax_t>, ReadError>
open_and_size(const char* path, LastLink last_link = LastLink::follow) {
    const int no_follow = last_link == LastLink::refuse ? O_NOFOLLOW : 0;
    Descriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
    if (!fd)
        return open_error(AT_FDCWD, path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return system_error(errno);
    if (!S_ISREG(info.st_mode))
        return ReadError{Failure::not_regular_file, not_regular_text(info.st_mode)};
    return std::pair{std::move(fd), static_cast<std::uintmax_t>(info.st_size)};
}

// Reads what is left of `fd`, which fstat said holds `size` bytes: one read when the file is as
// large as fstat said, more when it has grown, refused one byte past `max_bytes`.
Result<std::string, ReadError> read_sized(const Descriptor& fd, std::uintmax_t size,
                                          std::size_t max_bytes) {
    if (size > max_bytes)
        return ReadError{Failure::too_large, too_large_text(size, max_bytes)};
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == content.size()) {
            if (have > max_bytes)
                return ReadError{Failure::too_large, too_large_text(have, max_bytes)};
            content.resize(std::min(std::max<std::size_t>(2 * have, 4096), max_bytes + 1));
        }
        const ssize_t got = ::read(fd.get(), content.data() + have, content.size() - have);
        if (got < 0) {
            // O_NONBLOCK changes nothing for a regular file on a local disk; a file system that
            // honours it gets a blocking descriptor only then, sparing two calls on every read.
            if (errno == EINTR || (errno == EAGAIN && clear_non_blocking(fd.get())))
                continue;
            return ReadError{Failure::unreadable, os_error_text(errno)};
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
        // All that fstat saw, from a read that asked for more: the file ended there.
        if (have == size)
            break;
    }
    if (have > max_bytes)
        return ReadError{Failure::too_large, too_large_text(have, max_bytes)};
    content.resize(have);
    return content;
}

} // namespace

int Descriptor::release() {
    return std::exchange(fd_, -1);
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Result<Descriptor, ReadError> open_regular_file(const char* path, LastLink last_link) {
    auto opened = open_and_size(path, last_link);
    if (!opened)
        return opened.error();
    return std::move(opened->first);
}

Result<std::string, ReadError> read_capped(const Descriptor& fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return system_error(errno);
    return read_sized(fd, static_cast<std::uintmax_t>(info.st_size), max_bytes);
}

Result<std::string, ReadError> read_regular_file(const char* path, std::size_t max_bytes) {
    auto opened = open_and_size(path);
    if (!opened)
        return opened.error();
    return read_sized(opened->first, opened->second, max_bytes);
}

Result<Descriptor> open_for_appending(int folder, const char* name, mode_t mode) {
    Descriptor fd(::openat(
        folder, name,
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    // With O_NOFOLLOW a link at the name fails the open (ELOOP; EMLINK on some BSDs).
    if (!fd && (errno == ELOOP || errno == EMLINK))
        return Error{"a symbolic link, which is not followed"};
    if (!fd)
        return Error{open_error(folder, name, errno).text};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Error{os_error_text(errno)};
    if (!S_ISREG(info.st_mode))
        return Error{not_regular_text(info.st_mode)};
    if (!clear_non_blocking(fd.get()))
        return Error{os_error_text(errno)};
    return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error{os_error_text(errno)};
        }
        if (n == 0)
            return Error{"failed to write whole buffer"};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace ostrel::file
