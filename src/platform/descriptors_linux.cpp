#include "platform/descriptors_platform.hpp"

namespace ostrel::platform::detail {

// Linux accepts any soft limit up to the hard one (which fs.nr_open keeps finite).
rlim_t highest_soft_open_file_limit(rlim_t hard) {
    return hard;
}

} // namespace ostrel::platform::detail
