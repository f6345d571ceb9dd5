#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/services/results.hpp"

namespace ostrel {
struct ServerState;
}

namespace ostrel::server::services {

/// Removes the agent's login item.
boost::asio::awaitable<CommandResult> disable_autostart(const ServerState& state);

} // namespace ostrel::server::services
