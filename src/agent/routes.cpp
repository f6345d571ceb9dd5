#include "agent/routes.hpp"

#include <array>
#include <utility>

#include "agent/cors.hpp"
#include "agent/endpoints/autostart.hpp"
#include "agent/endpoints/can_open.hpp"
#include "agent/endpoints/health_check.hpp"
#include "agent/endpoints/open_url.hpp"
#include "agent/endpoints/results.hpp"
#include "agent/server_state.hpp"

namespace ostrel::agent {
namespace {

using boost::asio::awaitable;

awaitable<http::Response> can_open(RouteContext context, http::QueryForm query) {
    const bool result = endpoints::can_open(*context.state, query.single("user_id"));
    co_return http::Response::json(endpoints::CanOpenResult{result}.to_json());
}

awaitable<http::Response> disable_autostart(RouteContext context, http::QueryForm) {
    const endpoints::CommandResult result = co_await endpoints::disable_autostart(*context.state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> enable_autostart(RouteContext context, http::QueryForm) {
    const endpoints::CommandResult result = co_await endpoints::enable_autostart(*context.state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> health_check(RouteContext context, http::QueryForm) {
    const endpoints::HealthCheckResult result = co_await endpoints::health_check(*context.state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> open_url(RouteContext context, http::QueryForm query) {
    const bool result =
        co_await endpoints::open_url(*context.state, endpoints::OpenURLOptions::from_query(query));
    co_return http::Response::json(endpoints::OpenURLResult{result}.to_json());
}

awaitable<http::Response> shutdown(RouteContext context, http::QueryForm) {
    context.shutdown.trigger();
    co_return http::Response::json(endpoints::CommandResult{true}.to_json());
}

// In the order the help lists them; the routes are matched in this order too. Each summary is
// every 200 answer the endpoint gives.
constexpr std::array table{
    Endpoint{"/health-check", "",
             "{\"healthy\":true,\"currentVersion\":V,\"autostartEnabled\":true|false}: V is "
             "the agent's version",
             health_check},
    Endpoint{"/can-open", "?user_id=U",
             "{\"canOpen\":true|false}: true when U is signed in to the desktop application and "
             "its executable is there",
             can_open},
    Endpoint{"/open-url", "?user_id=U&path=P",
             "{\"opened\":true|false}: true when U may open the application and the URL made of "
             "the desktop state file's protocol, \"://\" and P went to the opener (only "
             "torvane-eu:// URLs are opened)",
             open_url},
    Endpoint{"/enable-autostart", "", "{\"success\":true|false}: start at login switched on",
             enable_autostart},
    Endpoint{"/disable-autostart", "", "{\"success\":true|false}: off until the next start",
             disable_autostart},
    Endpoint{"/shutdown", "", "{\"success\":true}, then the agent stops", shutdown},
};

} // namespace

std::span<const Endpoint> endpoint_table() {
    return table;
}

// The query is decoded before the handler starts: the request does not outlive this call.
std::vector<http::Route> routes(const std::shared_ptr<const ServerState>& state,
                                const http::Shutdown& shutdown_handle) {
    const RouteContext context{state, shutdown_handle};
    // Every route declares the origin check, which runs before anything is read or done.
    const http::Guard cors = Cors::guard(state->config.allowed_origins);
    std::vector<http::Route> routes;
    routes.reserve(table.size());
    for (const Endpoint& endpoint : table) {
        routes.push_back({std::string(endpoint.path),
                          [context, handler = endpoint.handler](const http::Request& request) {
                              return handler(context,
                                             http::QueryForm::parse(request.query().value_or("")));
                          },
                          cors});
    }
    return routes;
}

} // namespace ostrel::agent
