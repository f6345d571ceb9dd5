#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/endpoints/results.hpp"

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::agent::endpoints {

/// Adds the agent's login item.
boost::asio::awaitable<CommandResult> enable_autostart(const ServerState& state);

/// Removes the agent's login item.
boost::asio::awaitable<CommandResult> disable_autostart(const ServerState& state);

} // namespace ostrel::agent::endpoints
