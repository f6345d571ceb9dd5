#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/services/results.hpp"

namespace ostrel {
struct ServerState;
}

namespace ostrel::server::services {

/// Adds the agent's login item.
boost::asio::awaitable<CommandResult> enable_autostart(const ServerState& state);

} // namespace ostrel::server::services
