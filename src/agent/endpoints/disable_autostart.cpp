/*
 * Removes the agent's login item through the application handle's login item manager, logging any
 * failure at debug level and reporting only whether the removal succeeded.
 */
#include "agent/endpoints/disable_autostart.hpp"

#include "agent/server_state.hpp"
#include "base/log.hpp"

namespace ostrel::agent::endpoints {

boost::asio::awaitable<CommandResult> disable_autostart(const ServerState& state) {
    const Result<void> unregistered = co_await state.app_handle.login_item_manager().unregister();
    if (!unregistered)
        log::debug(log::app_target, "error while disabling autostart: {}",
                   log::escaped(unregistered.error().text));
    co_return CommandResult{unregistered.ok()};
}

} // namespace ostrel::agent::endpoints
