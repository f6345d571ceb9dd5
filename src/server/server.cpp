#include "server/server.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "http/server.hpp"
#include "log.hpp"
#include "platform/runtime.hpp"
#include "server/cors.hpp"
#include "server/routes.hpp"
#include "server_state.hpp"

namespace ostrel::server {
namespace {

// Ends the process at once: the log has already written its record, and the main thread's event
// loop and the other tasks are not waited for.
[[noreturn]] void finish(const Result<void>& outcome) {
    if (outcome) {
        log::info(log::app_target, "OK .....");
        std::_Exit(0);
    }
    log::error(log::app_target, "Err: {}", outcome.error().text);
    std::_Exit(1);
}

} // namespace

boost::asio::awaitable<void> run_server(ServerState state) {
    const Config config = state.custom_config();
    layered::Table task_settings{
        {"address", "127.0.0.1"}, {"port", config.server_port}, {"log_level", "off"}};
    http::Server server(platform::runtime().executors(), std::move(task_settings),
                        http::ConfigSources::from_process());
    server.mount(
        routes(std::make_shared<const ServerState>(std::move(state)), server.shutdown_handle()));
    server.register_catcher(default_catcher);
    server.attach(Cors::response_hook());
    finish(co_await server.launch());
}

http::Response default_catcher(unsigned status, const http::Request& request) {
    std::string body = std::to_string(status);
    body.append(" ").append(http::reason_phrase(status)).append(" (");
    body.append(request.target).append(")");
    return http::Response::text(status, std::move(body));
}

} // namespace ostrel::server
