#include <algorithm>

#include "platform/descriptors_platform.hpp"

#include <limits.h>

namespace ostrel::platform::detail {

// macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
rlim_t highest_soft_open_file_limit(rlim_t hard) {
    return std::min<rlim_t>(hard, OPEN_MAX);
}

} // namespace ostrel::platform::detail
