#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "result.hpp"

namespace ostrel {
struct ServerState;
}

namespace ostrel::server {

/// The agent's HTTP service on 127.0.0.1:`server_port`. Logs `listening_text` once the port is
/// bound. Runs until a shutdown ("/shutdown", SIGINT, SIGTERM) or a failure, then ends the
/// process: status 0 after "OK .....", 1 after "Err: <text>" (and, when the port is taken, a line
/// saying what holds it).
boost::asio::awaitable<void> run_server(ServerState state);

/// The start-up line: "Listening on http://<address>:<port> (version <v>, log <file>)".
std::string listening_text(std::string_view address, std::uint16_t port, std::string_view version,
                           const std::filesystem::path& log_file);

/// The plain-text answer to every error status: "<code> <reason> (<target>)".
http::Response default_catcher(unsigned status, const http::Request& request);

} // namespace ostrel::server
