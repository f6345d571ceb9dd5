#include "agent/start_notice.hpp"

#include <chrono>

#include "base/log.hpp"
#include "platform/desktop_notification.hpp"

#include <unistd.h>

namespace ostrel::agent {
namespace {

using namespace std::chrono_literals;

// A notifier answers in milliseconds; one that waits for a notification service that is not
// there must not keep a failed start from ending.
constexpr auto notifier_limit = 3s;

} // namespace

bool tells_desktop() {
    return ::isatty(STDERR_FILENO) == 0;
}

void tell_desktop(std::string_view title, std::string_view message) {
    if (!tells_desktop())
        return;
    if (const Result<void> shown =
            platform::show_desktop_notification(title, message, notifier_limit);
        !shown)
        log::debug(log::app_target, "no desktop notification: {}",
                   log::escaped(shown.error().text));
}

} // namespace ostrel::agent
