#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/services/results.hpp"

namespace ostrel {
struct ServerState;
}

namespace ostrel::server::services {

/// Whether the login item exists (asked first), then the version from the application context.
boost::asio::awaitable<HealthCheckResult> health_check(const ServerState& state);

} // namespace ostrel::server::services
