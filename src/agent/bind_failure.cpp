#include "agent/bind_failure.hpp"

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "agent/config.hpp"
#include "base/text.hpp"

namespace ostrel::agent {
namespace {

// Below this port only the administrator may listen, on Linux (unless the system was told
// otherwise) and on the BSDs.
constexpr std::uint16_t first_unprivileged_port = 1024;

} // namespace

std::optional<std::string> bind_failure_text(const http::LaunchError& failure) {
    if (failure.kind != http::LaunchError::Kind::bind || !failure.endpoint ||
        failure.os_error == EADDRINUSE)
        return std::nullopt;
    const std::string& address = failure.endpoint->address;
    const std::uint16_t port = failure.endpoint->port;
    if (failure.os_error == EACCES && port < first_unprivileged_port)
        return fmt::format("Port {} on {} is a privileged port (below {}), on which only the "
                           "administrator may listen; choose a server_port of {} or above (the "
                           "default is {})",
                           port, address, first_unprivileged_port, first_unprivileged_port,
                           Config{}.server_port);
    if (failure.os_error == EACCES)
        return fmt::format("The system does not let this user listen on port {} on {}; choose "
                           "another server_port",
                           port, address);
    if (failure.os_error == EADDRNOTAVAIL)
        return fmt::format("{} is not an address of this machine, so the agent cannot listen "
                           "there (port {}); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or "
                           "address in Http.toml) to one of its addresses, or leave it out to "
                           "listen on 127.0.0.1",
                           address, port);
    return fmt::format("Cannot listen on port {} on {}: {}", port, address,
                       os_error_text(failure.os_error));
}

} // namespace ostrel::agent
