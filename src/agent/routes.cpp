#include "agent/routes.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "agent/cors.hpp"
#include "agent/server_state.hpp"
#include "platform/build_facts.hpp"

namespace ostrel::agent {
namespace {

const std::string open_url_summary = fmt::format(
    "{{\"opened\":true|false}}: true when U may open the application and the URL made of the "
    "desktop state file's protocol, \"://\" and P went to the opener (only {}:// URLs are opened)",
    platform::build_facts::url_scheme);

// In the order the help lists them; the routes are matched in this order too. Each summary is
// every 200 answer the endpoint gives.
const std::array table{
    Endpoint{"/health-check", "",
             "{\"healthy\":true,\"currentVersion\":V,\"autostartEnabled\":true|false}: V is "
             "the agent's version",
             endpoints::health_check},
    Endpoint{"/can-open", "?user_id=U",
             "{\"canOpen\":true|false}: true when U is signed in to the desktop application and "
             "its executable is there",
             endpoints::can_open},
    Endpoint{"/open-url", "?user_id=U&path=P", open_url_summary, endpoints::open_url},
    Endpoint{"/enable-autostart", "", "{\"success\":true|false}: start at login switched on",
             endpoints::enable_autostart},
    Endpoint{"/disable-autostart", "", "{\"success\":true|false}: off until the next start",
             endpoints::disable_autostart},
    Endpoint{"/shutdown", "", "{\"success\":true}, then the agent stops", endpoints::shutdown},
};

} // namespace

std::span<const Endpoint> endpoint_table() {
    return table;
}

// The query is decoded before the route starts: the request does not outlive this call.
std::vector<http::Route> routes(const std::shared_ptr<const ServerState>& state,
                                const http::Shutdown& shutdown_handle) {
    const endpoints::RouteContext context{state, shutdown_handle};
    // Every route declares the origin check, which runs before anything is read or done.
    const http::Guard cors = Cors::guard(state->config.allowed_origins);
    std::vector<http::Route> routes;
    routes.reserve(table.size());
    for (const Endpoint& endpoint : table) {
        routes.push_back({std::string(endpoint.path),
                          [context, route = endpoint.route](const http::Request& request) {
                              return route(context,
                                           http::QueryForm::parse(request.query().value_or("")));
                          },
                          cors});
    }
    return routes;
}

} // namespace ostrel::agent
