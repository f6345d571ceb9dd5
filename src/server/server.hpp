#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "result.hpp"

namespace ostrel {
struct ServerState;
}

namespace ostrel::server {

/// The agent's HTTP service on 127.0.0.1:`server_port`. Runs until a shutdown ("/shutdown",
/// SIGINT, SIGTERM) or a failure, then ends the process: status 0 after "OK .....", 1 after
/// "Err: <text>".
boost::asio::awaitable<void> run_server(ServerState state);

/// The plain-text answer to every error status: "<code> <reason> (<target>)".
http::Response default_catcher(unsigned status, const http::Request& request);

} // namespace ostrel::server
