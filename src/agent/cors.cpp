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

// What refused a request, for its record.
std::string refusal_reason(const http::Request& request,
                           const std::optional<std::vector<std::string>>& allowed_origins) {
    for (const auto& [name, value] : request.headers)
        if (equals_ignoring_ascii_case(name, "Origin") &&
            std::find(allowed_origins->begin(), allowed_origins->end(), value) ==
                allowed_origins->end())
            return "a page of " + std::string(value) + ", which allowed_origins does not list";
    return "a page of another site (no Origin, Sec-Fetch-Site not same-origin or none)";
}

} // namespace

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
    if (!allowed_origins)
        return Cors{};
    bool has_origin = false;
    for (const auto& [name, value] : request.headers) {
        if (!equals_ignoring_ascii_case(name, "Origin"))
            continue;
        has_origin = true;
        if (std::find(allowed_origins->begin(), allowed_origins->end(), value) ==
            allowed_origins->end())
            return CorsError::Invalid;
    }
    if (has_origin)
        return Cors{};
    for (const auto& [name, value] : request.headers)
        if (equals_ignoring_ascii_case(name, "Sec-Fetch-Site") && value != "same-origin" &&
            value != "none")
            return CorsError::Invalid;
    return Cors{};
}

http::Guard Cors::guard(std::optional<std::vector<std::string>> allowed_origins) {
    if (!allowed_origins)
        return {};
    auto origins =
        std::make_shared<const std::optional<std::vector<std::string>>>(std::move(allowed_origins));
    return [origins](const http::Request& request) -> std::optional<unsigned> {
        if (from_request(request, *origins))
            return std::nullopt;
        log::limited(origin_refusals, log::Level::warn, log::app_target,
                     "Refused {}: it comes from {}", log::escaped(request.path()),
                     log::escaped(refusal_reason(request, *origins)));
        return 403;
    };
}

} // namespace ostrel::agent
