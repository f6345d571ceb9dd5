#include "platform/event_loop.hpp"

#include <unistd.h>

namespace ostrel::platform {

// There is no dock on Linux.
void set_accessory_activation_policy() {}

// Nor any App Nap.
void opt_out_of_app_nap() {}

void run_event_loop(const std::function<void(RunEvent)>& handler) {
    handler(RunEvent::ready);
    // The main thread only has to stay; the process ends from elsewhere.
    for (;;)
        ::pause();
}

} // namespace ostrel::platform
