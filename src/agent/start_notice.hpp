#pragma once

#include <string_view>

// A start that ends without serving, told where its user looks. Standard error is seen only from
// a terminal: an agent started from the application menu or at login writes it where nobody
// reads. So when standard error is not a terminal, the desktop also shows the message, once, as
// a notification through its own tool (platform/desktop_notification).

namespace ostrel::agent {

/// The notification's title when the start failed.
inline constexpr std::string_view start_failed_title = "ostrel could not start";
/// Its title when the user's own agent already serves the port, and this start ends.
inline constexpr std::string_view already_running_title = "ostrel is already running";

/// Whether the start should also be told as a notification: standard error is no terminal.
bool tells_desktop();

/// Shows `message` under `title` when `tells_desktop`, waiting for the notifier a few seconds at
/// most. A notifier that is missing, fails or hangs changes nothing but a debug record: the
/// exit status stays the start's own.
void tell_desktop(std::string_view title, std::string_view message);

} // namespace ostrel::agent
