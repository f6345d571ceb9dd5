#include "platform/descriptors.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/descriptors_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform {

Result<void> ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is `fd` since those below it are open.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0)
            return Error{fmt::format("cannot open /dev/null for the closed descriptor {}: {}", fd,
                                     os_error_text(errno))};
        if (opened != fd) {
            ::close(opened);
            return Error{
                fmt::format("/dev/null opened as descriptor {} instead of {}", opened, fd)};
        }
    }
    return {};
}

Result<unsigned long long> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error{fmt::format("cannot read the open file limit: {}", os_error_text(errno))};
    const rlim_t wanted = detail::highest_soft_open_file_limit(limit.rlim_max);
    if (limit.rlim_cur == RLIM_INFINITY || (wanted != RLIM_INFINITY && limit.rlim_cur >= wanted))
        return static_cast<unsigned long long>(limit.rlim_cur);
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error{fmt::format("cannot raise the open file limit to {}: {}", wanted,
                                 os_error_text(errno))};
    return static_cast<unsigned long long>(wanted);
}

} // namespace ostrel::platform
