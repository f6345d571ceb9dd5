#pragma once

// The part of raising the descriptor limit that differs between Linux and macOS.

#include <sys/resource.h>

namespace ostrel::platform::detail {

/// The highest soft limit of open descriptors that setrlimit accepts under `hard`.
rlim_t highest_soft_open_file_limit(rlim_t hard);

} // namespace ostrel::platform::detail
