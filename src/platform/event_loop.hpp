#pragma once

#include <functional>

namespace ostrel::platform {

enum class RunEvent { ready, exit_requested };

/// Makes the process a background application: no dock icon, no menu bar.
void set_accessory_activation_policy();

/// Keeps the system from napping the process, which answers pages at any moment: macOS's App
/// Nap would slow an application without a visible window and stretch its timers (a connection's
/// keep-alive, the shutdown's grace). Idle sleep of the whole machine stays allowed. Nothing to
/// do on Linux.
void opt_out_of_app_nap();

/// Hands the calling (main) thread to the platform's event loop for good; `handler` sees the ready
/// event once the application has finished launching, and exit_requested when the system asks the
/// application to quit (macOS: logout, shutdown, "Quit" in Activity Monitor). The loop neither
/// refuses that request nor ends the process for it: the handler must start the agent's stop,
/// which ends the process. Never returns; if the loop ends, the process exits with status 0.
[[noreturn]] void run_event_loop(const std::function<void(RunEvent)>& handler);

} // namespace ostrel::platform
