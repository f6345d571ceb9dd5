/*
 * Triggers the stop and answers {"success":true} at once, without waiting for it.
 */
#include "agent/endpoints/endpoints.hpp"

namespace ostrel::agent::endpoints {

boost::asio::awaitable<http::Response> shutdown(RouteContext context, http::QueryForm) {
    context.shutdown.trigger();
    co_return http::Response::json(CommandResult{true}.to_json());
}

} // namespace ostrel::agent::endpoints
