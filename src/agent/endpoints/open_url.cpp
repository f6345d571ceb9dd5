/*
 * Handles the open-url route. It checks `can_open` for the query's user, then builds protocol +
 * "://" + path from the desktop state and asks the shell to open it. Each refusal ends in false,
 * and the route answers {"opened":...}.
 */
#include "agent/desktop_state.hpp"
#include "agent/endpoints/endpoints.hpp"
#include "agent/server_state.hpp"
#include "base/log.hpp"

namespace ostrel::agent::endpoints {

OpenURLOptions OpenURLOptions::from_query(const http::QueryForm& query) {
    return {query.single("path"), query.single("user_id")};
}

boost::asio::awaitable<bool> open_url(const ServerState& state, OpenURLOptions options) {
    // This runs before anything else, so a refused user never causes the desktop state to be read.
    if (!can_open(state, std::move(options.user_id)))
        co_return false;
    if (!options.path) {
        log::debug(log::app_target, "options.path not found");
        co_return false;
    }
    // An empty desktop state yields false with no debug line of its own here.
    const auto desktop = DesktopState::from_server_state(state);
    if (!desktop)
        co_return false;
    if (!desktop->protocol) {
        log::debug(log::app_target, "desktop_state.protocol not exists");
        co_return false;
    }
    std::string url = *desktop->protocol + "://" + *options.path;
    const Result<void> opened = co_await state.app_handle.shell_open(url);
    if (!opened) {
        log::debug(log::app_target, "error while opening app ({}): {}", log::escaped(url),
                   log::escaped(opened.error().text));
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<http::Response> open_url(RouteContext context, http::QueryForm query) {
    const bool opened = co_await open_url(*context.state, OpenURLOptions::from_query(query));
    co_return http::Response::json(OpenURLResult{opened}.to_json());
}

} // namespace ostrel::agent::endpoints
