#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// Notifications where the desktop shows them, through the desktop's own helper program: for a
// user who started the agent from a menu or at login and never sees its standard error.

namespace ostrel::platform {

/// A helper program that shows one notification, with its arguments.
struct NotifierCommand {
    std::string program;
    std::vector<std::string> arguments;
};

/// Linux: `notify-send` (looked up on PATH) with `title` as the summary and `message` as the
/// body. Notification servers read the body as markup: its "&", "<" and ">" are written as
/// entities. Both texts have their control characters escaped (`escape_controls`).
NotifierCommand notify_send_command(std::string_view title, std::string_view message);

/// macOS: `osascript` (looked up on PATH) with `display notification "<message>" with title
/// "<title>"`, each text an AppleScript string literal (`apple_script_string`) with its control
/// characters escaped first.
NotifierCommand apple_script_notification_command(std::string_view title, std::string_view message);

/// This platform's command (chosen at build time).
NotifierCommand desktop_notification_command(std::string_view title, std::string_view message);

/// Runs `desktop_notification_command` and waits for it at most `limit`; a helper still running
/// then is killed. Fails when the helper cannot be started (say none is installed), ends
/// unsuccessfully or takes longer. Blocks the calling thread, on an event loop of its own.
Result<void> show_desktop_notification(std::string_view title, std::string_view message,
                                       std::chrono::milliseconds limit);

} // namespace ostrel::platform
