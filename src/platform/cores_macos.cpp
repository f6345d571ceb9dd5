#include <algorithm>

#include "platform/runtime.hpp"

namespace ostrel::platform {

// macOS has no affinity masks: every core is usable.
unsigned usable_cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace ostrel::platform
