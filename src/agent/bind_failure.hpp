#pragma once

#include <optional>
#include <string>

#include "http/server.hpp"

// Why the agent could not listen, said so that the operator knows what to do. The HTTP layer's
// own text ("binding failed: Permission denied (os error 13)") names neither the address nor the
// port; this line does.

namespace ostrel::agent {

/// One line for a bind failure other than a taken port (for which `port_owner_text` says what
/// holds it): it names the address and port that `failure` tried and, for a privileged port or an
/// address that this machine does not have, what to do. Nothing for any other failure.
std::optional<std::string> bind_failure_text(const http::LaunchError& failure);

} // namespace ostrel::agent
