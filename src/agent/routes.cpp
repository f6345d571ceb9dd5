#include "agent/routes.hpp"

#include <utility>

#include "agent/cors.hpp"
#include "agent/endpoints/can_open.hpp"
#include "agent/endpoints/disable_autostart.hpp"
#include "agent/endpoints/enable_autostart.hpp"
#include "agent/endpoints/health_check.hpp"
#include "agent/endpoints/open_url.hpp"
#include "agent/endpoints/results.hpp"
#include "agent/server_state.hpp"
#include "http/query.hpp"

namespace ostrel::agent {
namespace {

using boost::asio::awaitable;
using State = std::shared_ptr<const ServerState>;

http::QueryForm query_form(const http::Request& request) {
    return http::QueryForm::parse(request.query().value_or(""));
}

awaitable<http::Response> can_open(State state, std::optional<std::string> user_id) {
    const bool result = endpoints::can_open(*state, std::move(user_id));
    co_return http::Response::json(endpoints::CanOpenResult{result}.to_json());
}

awaitable<http::Response> disable_autostart(State state) {
    const endpoints::CommandResult result = co_await endpoints::disable_autostart(*state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> enable_autostart(State state) {
    const endpoints::CommandResult result = co_await endpoints::enable_autostart(*state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> health_check(State state) {
    const endpoints::HealthCheckResult result = co_await endpoints::health_check(*state);
    co_return http::Response::json(result.to_json());
}

awaitable<http::Response> open_url(State state, endpoints::OpenURLOptions options) {
    const bool result = co_await endpoints::open_url(*state, std::move(options));
    co_return http::Response::json(endpoints::OpenURLResult{result}.to_json());
}

awaitable<http::Response> shutdown(http::Shutdown handle) {
    handle.trigger();
    co_return http::Response::json(endpoints::CommandResult{true}.to_json());
}

} // namespace

// Handlers take their inputs by value, decoded before they start, so that nothing a suspended
// handler uses can dangle.
std::vector<http::Route> routes(const State& state, const http::Shutdown& shutdown_handle) {
    std::vector<http::Route> table = {
        {"/can-open",
         [state](const http::Request& r) {
             return can_open(state, query_form(r).single("user_id"));
         }},
        {"/disable-autostart",
         [state](const http::Request&) {
             return disable_autostart(state);
         }},
        {"/enable-autostart",
         [state](const http::Request&) {
             return enable_autostart(state);
         }},
        {"/health-check",
         [state](const http::Request&) {
             return health_check(state);
         }},
        {"/open-url",
         [state](const http::Request& r) {
             return open_url(state, endpoints::OpenURLOptions::from_query(query_form(r)));
         }},
        {"/shutdown",
         [shutdown_handle](const http::Request&) {
             return shutdown(shutdown_handle);
         }},
    };
    // Every route declares the origin check, which runs before anything is read or done.
    const http::Guard cors = Cors::guard(state->config.allowed_origins);
    for (http::Route& route : table)
        route.guard = cors;
    return table;
}

} // namespace ostrel::agent
