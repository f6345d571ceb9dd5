#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/endpoints/results.hpp"
#include "http/message.hpp"
#include "http/query.hpp"
#include "http/server.hpp"

// The agent's endpoints. Each has a route, of the one signature the endpoint table holds, and
// beside it, where its decision is worth testing on its own, a service of the same name that
// returns the decision. The routes are listed in the table of agent/routes.cpp.

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::agent::endpoints {

/// What every route is handed, held by value so that nothing a suspended route reads can dangle:
/// the shared state and the service's shutdown trigger.
struct RouteContext {
    std::shared_ptr<const ServerState> state;
    http::Shutdown shutdown;
};

/// A route: it gets the request's query already decoded and answers with its JSON.
using Route = boost::asio::awaitable<http::Response> (*)(RouteContext context,
                                                         http::QueryForm query);

// "/health-check"

/// Whether the login item exists (asked first), then the version from the application context.
boost::asio::awaitable<HealthCheckResult> health_check(const ServerState& state);
boost::asio::awaitable<http::Response> health_check(RouteContext context, http::QueryForm query);

// "/can-open"

/// Whether the desktop application can be opened for `user_id`: its executable must exist with an
/// execute bit and the user must be signed in to it. Every reason for false is a debug line.
/// Reads the desktop state file afresh (up to twice).
bool can_open(const ServerState& state, std::optional<std::string> user_id);
boost::asio::awaitable<http::Response> can_open(RouteContext context, http::QueryForm query);

/// A regular file (after following links) with at least one execute permission bit.
bool is_executable_file(const std::string& path);

// "/open-url"

/// The query form of "/open-url".
struct OpenURLOptions {
    std::optional<std::string> path;    ///< the part of the URL after "://"
    std::optional<std::string> user_id; ///< the user on whose behalf the URL is opened

    static OpenURLOptions from_query(const http::QueryForm& query);
};

/// Opens protocol + "://" + path in the desktop application when `can_open` allows it for the
/// user. Every reason for false is a debug line. Waiting for the opener holds no thread.
boost::asio::awaitable<bool> open_url(const ServerState& state, OpenURLOptions options);
boost::asio::awaitable<http::Response> open_url(RouteContext context, http::QueryForm query);

// "/enable-autostart" and "/disable-autostart"

/// Adds the agent's login item.
boost::asio::awaitable<CommandResult> enable_autostart(const ServerState& state);
boost::asio::awaitable<http::Response> enable_autostart(RouteContext context,
                                                        http::QueryForm query);

/// Removes the agent's login item.
boost::asio::awaitable<CommandResult> disable_autostart(const ServerState& state);
boost::asio::awaitable<http::Response> disable_autostart(RouteContext context,
                                                         http::QueryForm query);

// "/shutdown"

/// Trips the service's shutdown trigger; the answer goes out before the agent stops.
boost::asio::awaitable<http::Response> shutdown(RouteContext context, http::QueryForm query);

} // namespace ostrel::agent::endpoints
