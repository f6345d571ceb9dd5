/*
 * Checks an origin string and rewrites it the way browsers send it in the Origin header.
 * serialized splits the text at the first "://" and checks the scheme with is_scheme. It then
 * refuses any path, query, fragment or user information, and splits the host from the port at the
 * last colon outside IPv6 brackets. The host must pass is_name or is_bracketed_address. The result
 * lowercases the scheme and host and drops the port when it is the scheme's default. Each refusal
 * is an Error quoting the input and giving the reason.
 */
#include "agent/origins.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::agent::origins {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text.front()))
        return false;
    for (char c : text)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// A host name or IPv4 address as a browser writes it: letters, digits, "-", "_" and ".".
bool is_name(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// An IPv6 address between brackets: hex digits, ":" and "." (a trailing IPv4 part).
bool is_bracketed_address(std::string_view text) {
    // At least two characters must sit between the brackets, so "[]" fails; only the characters
    // are checked, not the address's shape.
    if (text.size() < 4 || text.front() != '[' || text.back() != ']')
        return false;
    for (char c : text.substr(1, text.size() - 2))
        if (!is_hex(c) && c != ':' && c != '.')
            return false;
    return true;
}

} // namespace

Result<std::string> serialized(std::string_view text) {
    const auto refuse = [&](std::string_view why) {
        return Error{fmt::format("{} is not an origin (scheme://host or scheme://host:port): {}",
                                 debug_quoted(text), why)};
    };
    if (text == "null")
        return refuse("every sandboxed page and local file sends \"null\", so it names no site");
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return refuse("no \"://\"");
    const std::string scheme = to_lower_ascii(text.substr(0, separator));
    if (!is_scheme(scheme))
        return refuse("not a scheme before \"://\"");
    std::string_view authority = text.substr(separator + 3);
    if (authority.find_first_of("/?#") != std::string_view::npos)
        return refuse("an origin ends after the host and port, without a path, query or fragment");
    if (authority.find('@') != std::string_view::npos)
        return refuse("an origin has no user name or password");

    // The port follows the last ":" that is not inside an IPv6 address's brackets.
    std::string_view host = authority;
    std::optional<std::string_view> port;
    const std::size_t colon = authority.rfind(':');
    // In "[::1]:8000" no "]" follows the last colon, so the port is "8000". In "[::1]" a "]"
    // follows it, so the whole text stays the host.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return refuse("no host");
    if (!is_name(host) && !is_bracketed_address(host))
        return refuse("the host holds a character browsers never send there (an international "
                      "name goes in its \"xn--\" form)");

    std::string out = scheme + "://" + to_lower_ascii(host);
    if (port) {
        unsigned number = 0;
        const auto [end, error] =
            std::from_chars(port->data(), port->data() + port->size(), number);
        // from_chars refuses a leading "+" and stops at the first non-digit, so "+80" and "80x"
        // fail here. An overflowing value reports an error, and leading zeros parse, so "08000"
        // gives 8000.
        if (port->empty() || error != std::errc{} || end != port->data() + port->size() ||
            number < 1 || number > 65535)
            return refuse("the port is not a number from 1 to 65535");
        const bool default_port =
            (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
        if (!default_port)
            out += fmt::format(":{}", number);
    }
    return out;
}

} // namespace ostrel::agent::origins
