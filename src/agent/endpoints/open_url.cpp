#include "agent/endpoints/open_url.hpp"

#include "agent/desktop_state.hpp"
#include "agent/endpoints/can_open.hpp"
#include "agent/server_state.hpp"
#include "base/log.hpp"
#include "http/query.hpp"

namespace ostrel::agent::endpoints {

OpenURLOptions OpenURLOptions::from_query(const http::QueryForm& query) {
    return {query.single("path"), query.single("user_id")};
}

boost::asio::awaitable<bool> open_url(const ServerState& state, OpenURLOptions options) {
    if (!can_open(state, std::move(options.user_id)))
        co_return false;
    if (!options.path) {
        log::debug(log::app_target, "options.path not found");
        co_return false;
    }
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

} // namespace ostrel::agent::endpoints
