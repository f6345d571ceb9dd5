#pragma once

#include <memory>
#include <vector>

#include "http/server.hpp"

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::agent {

/// The six GET routes, in registration order: "/can-open", "/disable-autostart",
/// "/enable-autostart", "/health-check", "/open-url", "/shutdown". Handlers share `state`
/// read-only; "/shutdown" trips `shutdown`. Each is guarded by `Cors::guard` with the settings'
/// `allowed_origins`.
std::vector<http::Route> routes(const std::shared_ptr<const ServerState>& state,
                                const http::Shutdown& shutdown);

} // namespace ostrel::agent
