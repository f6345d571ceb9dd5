#include "agent/cors.hpp"

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/log_rate_limit.hpp"
#include "base/text.hpp"

namespace ostrel::agent {
namespace {

// Any page can repeat a refused request as fast as it likes.
log::RateLimit origin_refusals("Refused a request from another origin", 10);

bool is_decimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "127.a.b.c": four decimal parts of at most 255, the first 127. However a part is read (a
// leading zero means octal to some parsers), such an address stays in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        const std::string_view digits = text.substr(0, dot);
        if (digits.empty() || digits.size() > 3 || !is_decimal(digits) ||
            (part == 0 ? digits != "127" : std::stoi(std::string(digits)) > 255))
            return false;
        // The last part ends the text; the others end at a dot.
        if ((part == 3) != (dot == std::string_view::npos))
            return false;
        text.remove_prefix(part == 3 ? text.size() : dot + 1);
    }
    return true;
}

// Why a request of `allowed_origins`' agent is refused, for its record; none when it is not.
std::optional<std::string> refusal(const http::Request& request,
                                   const std::vector<std::string>& allowed_origins) {
    // A page reached under another name that leads here (DNS rebinding, 0.0.0.0) sends its
    // same-origin requests without Origin and, where the name is not trustworthy to the browser,
    // without Sec-Fetch-Site: its name is all that shows.
    if (const auto host = request.header("Host"); host && !is_loopback_host(*host))
        return "a page reached as " + std::string(*host) + ", which is no loopback name";
    // One pass: any Origin decides; without one, a Sec-Fetch-Site from another site refuses.
    bool has_origin = false;
    bool other_site = false;
    for (const auto& [name, value] : request.headers) {
        if (equals_ignoring_ascii_case(name, "Origin")) {
            has_origin = true;
            if (std::find(allowed_origins.begin(), allowed_origins.end(), value) ==
                allowed_origins.end())
                return "a page of " + std::string(value) + ", which allowed_origins does not list";
        } else if (equals_ignoring_ascii_case(name, "Sec-Fetch-Site")) {
            other_site = other_site || (value != "same-origin" && value != "none");
        }
    }
    if (!has_origin && other_site)
        return "a page of another site (no Origin, Sec-Fetch-Site not same-origin or none)";
    return std::nullopt;
}

} // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() && (port.front() != ':' || !is_decimal(port.substr(1))))
        return false;
    return equals_ignoring_ascii_case(name, "localhost") || name == "[::1]" ||
           is_loopback_ipv4(name);
}

void Cors::on_response(const http::Request&, http::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Vary", "Origin");
}

http::ResponseHook Cors::response_hook() {
    return {"Cors", &Cors::on_response};
}

Result<Cors, CorsError>
Cors::from_request(const http::Request& request,
                   const std::optional<std::vector<std::string>>& allowed_origins) {
    if (allowed_origins && refusal(request, *allowed_origins))
        return CorsError::Invalid;
    return Cors{};
}

http::Guard Cors::guard(std::optional<std::vector<std::string>> allowed_origins) {
    if (!allowed_origins)
        return {};
    auto origins = std::make_shared<const std::vector<std::string>>(std::move(*allowed_origins));
    return [origins](const http::Request& request) -> std::optional<unsigned> {
        const std::optional<std::string> why = refusal(request, *origins);
        if (!why)
            return std::nullopt;
        log::limited(origin_refusals, log::Level::warn, log::app_target,
                     "Refused {}: it comes from {}", log::escaped(request.path()),
                     log::escaped(*why));
        return 403;
    };
}

} // namespace ostrel::agent
