#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/config.hpp"
#include "agent/stopping.hpp"
#include "base/result.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::platform {
class Runtime;
}

namespace ostrel::agent {

/// The agent's HTTP service on 127.0.0.1:`server_port`, with the HTTP layer's own settings from
/// `inputs`; port 0 is a bad setting. Logs `listening_text` once the port is bound, naming
/// `settings_file` (the App.toml obeyed) and the HTTP layer's file. Runs until a shutdown
/// ("/shutdown", SIGINT, SIGTERM, or `stop` requested) or a failure, then ends the process:
/// status 0 after "OK .....", 1 after "Err: <text>" (and, when the port is taken, a line saying
/// what holds it); a start that fails is also told to the desktop (`tell_desktop`). When the
/// port is held by an agent of this same user, the start ends with status 0 and a record saying
/// so (`already_running_text`): the user has an agent, which is what the start was for.
boost::asio::awaitable<void> run_server(ServerState state, std::shared_ptr<StopRequest> stop,
                                        layered::ProcessInputs inputs,
                                        std::optional<std::filesystem::path> settings_file);

/// The agent's HTTP service on `runtime`, built and not yet launched: the six routes sharing
/// `state`, the catch-all answers and the origin headers, listening where `task_settings` and
/// `inputs` say.
std::unique_ptr<http::Server> make_service(ServerState state, const platform::Runtime& runtime,
                                           layered::ProcessInputs inputs);

/// What the service asks of the HTTP layer: 127.0.0.1, `server_port`, no console logging.
layered::Table task_settings(const Config& config);

/// The start-up line: "Listening on http://<address>:<port> (version <v>, log <file>, settings
/// from <file> and <file>)", with "no log file" when the records go to standard output alone and
/// "no settings file" when no settings file was obeyed. Address and files are escaped
/// (`escape_controls`).
std::string listening_text(std::string_view address, std::uint16_t port, std::string_view version,
                           const std::optional<std::filesystem::path>& log_file,
                           const std::vector<std::filesystem::path>& settings_files);

/// The plain-text answer to every error status: "<code> <reason> (<target>)".
http::Response default_catcher(unsigned status, const http::Request& request);

} // namespace ostrel::agent
