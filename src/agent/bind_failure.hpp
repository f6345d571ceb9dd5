#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Why the agent could not listen, said so that the operator knows what to do. The HTTP layer's
// own text ("binding failed: Permission denied (os error 13)") names neither the address nor the
// port; this line does.

namespace ostrel::agent {

/// Why the service's launch failed, told apart once from the HTTP layer's report, which is text.
struct LaunchFailure {
    enum class Kind {
        bind,  ///< binding the listening socket failed: "binding failed: <os text>"
        other, ///< the settings, the shutdown, anything else
    };
    Kind kind = Kind::other;
    /// For `bind`: the system's error number as the text gives it ("(os error N)"), else 0.
    int os_error = 0;
    /// For `bind`: the system's text, as the HTTP layer gave it.
    std::string reason;

    static LaunchFailure from(const Error& error);
};

/// One line for a bind failure other than a taken port (for which `port_owner_text` says what
/// holds it): it names `address` and `port` and, for a privileged port or an address that this
/// machine does not have, what to do. Nothing for any other failure.
std::optional<std::string> bind_failure_text(const LaunchFailure& failure, std::string_view address,
                                             std::uint16_t port);

} // namespace ostrel::agent
