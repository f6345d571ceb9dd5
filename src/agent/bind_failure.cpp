#include "agent/bind_failure.hpp"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace ostrel::agent {
namespace {

constexpr std::string_view bind_prefix = "binding failed: ";
constexpr std::string_view os_error_prefix = " (os error ";

// Below this port only the administrator may listen, on Linux (unless the system was told
// otherwise) and on the BSDs.
constexpr std::uint16_t first_unprivileged_port = 1024;

// The number in "<text> (os error N)", or 0.
int os_error_number(std::string_view reason) {
    const std::size_t at = reason.rfind(os_error_prefix);
    if (at == std::string_view::npos || !reason.ends_with(')'))
        return 0;
    const std::size_t start = at + os_error_prefix.size();
    const std::string_view digits = reason.substr(start, reason.size() - 1 - start);
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : 0;
}

} // namespace

LaunchFailure LaunchFailure::from(const Error& error) {
    const std::string_view text = error.text;
    if (!text.starts_with(bind_prefix))
        return {};
    const std::string_view reason = text.substr(bind_prefix.size());
    return {Kind::bind, os_error_number(reason), std::string(reason)};
}

std::optional<std::string> bind_failure_text(const LaunchFailure& failure, std::string_view address,
                                             std::uint16_t port) {
    if (failure.kind != LaunchFailure::Kind::bind || failure.os_error == EADDRINUSE)
        return std::nullopt;
    if (failure.os_error == EACCES && port < first_unprivileged_port)
        return fmt::format("Port {} on {} is a privileged port (below {}), on which only the "
                           "administrator may listen; choose a server_port from {} to 65535 "
                           "(the default is 42950)",
                           port, address, first_unprivileged_port, first_unprivileged_port);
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
    return fmt::format("Cannot listen on port {} on {}: {}", port, address, failure.reason);
}

} // namespace ostrel::agent
