#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Why the agent could not listen, said so that the operator knows what to do. The HTTP layer's
// own text ("binding failed: Permission denied (os error 13)") names neither the address nor the
// port; this line does.

namespace ostrel::agent {

/// Whether the launch failed in binding the listening socket: "binding failed: <os text>".
bool is_bind_failure(std::string_view failure);

/// One line for a bind failure other than a taken port (for which `port_owner_text` says what
/// holds it): it names `address` and `port` and, for a privileged port or an address that this
/// machine does not have, what to do. Nothing for any other failure.
std::optional<std::string> bind_failure_text(std::string_view failure, std::string_view address,
                                             std::uint16_t port);

} // namespace ostrel::agent
