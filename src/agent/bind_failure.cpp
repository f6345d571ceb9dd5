#include "agent/bind_failure.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::agent {
namespace {

constexpr std::string_view bind_prefix = "binding failed: ";

// Below this port only the administrator may listen, on Linux (unless the system was told
// otherwise) and on the BSDs.
constexpr std::uint16_t first_unprivileged_port = 1024;

} // namespace

bool is_bind_failure(std::string_view failure) {
    return failure.starts_with(bind_prefix);
}

std::optional<std::string> bind_failure_text(std::string_view failure, std::string_view address,
                                             std::uint16_t port) {
    if (!is_bind_failure(failure))
        return std::nullopt;
    const std::string_view reason = failure.substr(bind_prefix.size());
    if (reason == os_error_text(EADDRINUSE))
        return std::nullopt;
    if (reason == os_error_text(EACCES) && port < first_unprivileged_port)
        return fmt::format("Port {} on {} is a privileged port (below {}), on which only the "
                           "administrator may listen; choose a server_port from {} to 65535 "
                           "(the default is 42950)",
                           port, address, first_unprivileged_port, first_unprivileged_port);
    if (reason == os_error_text(EACCES))
        return fmt::format("The system does not let this user listen on port {} on {}; choose "
                           "another server_port",
                           port, address);
    if (reason == os_error_text(EADDRNOTAVAIL))
        return fmt::format("{} is not an address of this machine, so the agent cannot listen "
                           "there (port {}); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or "
                           "address in Http.toml) to one of its addresses, or leave it out to "
                           "listen on 127.0.0.1",
                           address, port);
    return fmt::format("Cannot listen on port {} on {}: {}", port, address, reason);
}

} // namespace ostrel::agent
