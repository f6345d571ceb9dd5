/*
 * Answers the enable and disable autostart routes through the login item manager of the
 * application handle. Each service awaits register or unregister, logs any failure's escaped text
 * at debug level and reports only whether the call succeeded. Each route runs its service on the
 * shared state and sends the CommandResult as JSON.
 */
#include "agent/endpoints/endpoints.hpp"
#include "agent/server_state.hpp"
#include "base/log.hpp"

namespace ostrel::agent::endpoints {

boost::asio::awaitable<CommandResult> enable_autostart(const ServerState& state) {
    const Result<void> registered = co_await state.app_handle.login_item_manager().register_item();
    if (!registered)
        log::debug(log::app_target, "error while enabling autostart: {}",
                   log::escaped(registered.error().text));
    co_return CommandResult{registered.ok()};
}

boost::asio::awaitable<CommandResult> disable_autostart(const ServerState& state) {
    const Result<void> unregistered = co_await state.app_handle.login_item_manager().unregister();
    if (!unregistered)
        log::debug(log::app_target, "error while disabling autostart: {}",
                   log::escaped(unregistered.error().text));
    co_return CommandResult{unregistered.ok()};
}

boost::asio::awaitable<http::Response> enable_autostart(RouteContext context, http::QueryForm) {
    // Dereferences the shared state, which the context holds by value for as long as the route is
    // suspended.
    co_return http::Response::json((co_await enable_autostart(*context.state)).to_json());
}

boost::asio::awaitable<http::Response> disable_autostart(RouteContext context, http::QueryForm) {
    co_return http::Response::json((co_await disable_autostart(*context.state)).to_json());
}

} // namespace ostrel::agent::endpoints
