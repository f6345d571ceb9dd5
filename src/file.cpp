#include "file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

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
    case ENXIO: // a socket, or a device without a driver: no file to read either
        return {Failure::not_regular_file, os_error_text(error_number)};
    default:
        return {Failure::unreadable, os_error_text(error_number)};
    }
}

// O_NONBLOCK was only there for the open; a regular file is then used like any other.
bool clear_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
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

Result<Descriptor, ReadError> open_regular_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return system_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return system_error(errno);
    if (!S_ISREG(info.st_mode))
        return ReadError{Failure::not_regular_file, not_regular_text(info.st_mode)};
    if (!clear_non_blocking(fd.get()))
        return system_error(errno);
    return fd;
}

Result<std::string, ReadError> read_capped(const Descriptor& fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return system_error(errno);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return ReadError{Failure::too_large,
                         too_large_text(static_cast<std::uintmax_t>(info.st_size), max_bytes)};

    // One byte past the limit tells a file that grew since fstat apart from one that fits,
    // without reading the rest of it.
    const std::size_t cap =
        max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string content;
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
    char buffer[16 * 1024];
    while (content.size() < cap) {
        const std::size_t want = std::min(sizeof buffer, cap - content.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ReadError{Failure::unreadable, os_error_text(errno)};
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.size() > max_bytes)
        return ReadError{Failure::too_large, too_large_text(content.size(), max_bytes)};
    return content;
}

Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                 std::size_t max_bytes) {
    auto fd = open_regular_file(path);
    if (!fd)
        return fd.error();
    return read_capped(*fd, max_bytes);
}

Result<Descriptor> open_for_appending(const std::filesystem::path& path, mode_t mode) {
    Descriptor fd(::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd)
        return Error{os_error_text(errno)};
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
