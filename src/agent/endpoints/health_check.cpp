/*
 * Answers the health route. It first asks the login item manager whether autostart is registered,
 * then reads the version from the application context, and returns both as JSON.
 */
#include "agent/endpoints/endpoints.hpp"
#include "agent/server_state.hpp"
#include "base/log.hpp"

namespace ostrel::agent::endpoints {

boost::asio::awaitable<HealthCheckResult> health_check(const ServerState& state) {
    HealthCheckResult result;
    const Result<bool> registered = co_await state.app_handle.login_item_manager().is_registered();
    // A failed lookup is only logged, and autostart_enabled keeps its default of false.
    if (registered) {
        result.autostart_enabled = *registered;
    } else {
        log::debug(log::app_target, "error while checking whether autostart is enabled: {}",
                   log::escaped(registered.error().text));
    }
    // Only a known version makes the agent healthy. Without one the answer still carries a version
    // string, "0.0.0", with healthy left false.
    if (const auto& version = state.app_handle.context().version) {
        result.healthy = true;
        result.current_version = *version;
    } else {
        log::debug(log::app_target, "package.version not found");
        result.current_version = "0.0.0";
    }
    co_return result;
}

boost::asio::awaitable<http::Response> health_check(RouteContext context, http::QueryForm) {
    co_return http::Response::json((co_await health_check(*context.state)).to_json());
}

} // namespace ostrel::agent::endpoints
