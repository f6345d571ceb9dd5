#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agent/endpoints/endpoints.hpp"
#include "http/server.hpp"

// The agent's endpoints, listed once: the routes, the help text and the API document's test all
// read this table.

namespace ostrel::agent {

struct ServerState;

/// One endpoint: its path, the query it reads as the help shows it ("?user_id=U", or empty), a
/// summary of every 200 answer it gives for the help, and its route.
struct Endpoint {
    std::string_view path;
    std::string_view query;
    std::string_view summary;
    endpoints::Route route;
};

/// Every endpoint, in the order the help lists them.
std::span<const Endpoint> endpoint_table();

/// One GET route per endpoint of `endpoint_table`, in its order. Routes share `state`
/// read-only; "/shutdown" trips `shutdown`. Each is guarded by `Cors::guard` with the settings'
/// `allowed_origins`.
std::vector<http::Route> routes(const std::shared_ptr<const ServerState>& state,
                                const http::Shutdown& shutdown);

} // namespace ostrel::agent
