#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/endpoints/results.hpp"

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::agent::endpoints {

/// Whether the login item exists (asked first), then the version from the application context.
boost::asio::awaitable<HealthCheckResult> health_check(const ServerState& state);

} // namespace ostrel::agent::endpoints
