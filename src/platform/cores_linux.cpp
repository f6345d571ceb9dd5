#include <algorithm>

#include "platform/runtime.hpp"

#include <sched.h>

namespace ostrel::platform {

// The affinity mask, not the machine: a process pinned to one core gains nothing from more
// workers, only threads that take turns on that core.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&set));
}

} // namespace ostrel::platform
