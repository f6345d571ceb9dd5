#include "http/responder.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"

namespace ostrel::http::detail {
namespace {

std::string default_error_text(unsigned status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

} // namespace

const Route* Responder::route_for(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD")
        return nullptr;
    const auto path = request.path();
    for (const auto& route : routes)
        if (route.path == path)
            return &route;
    return nullptr;
}

Response Responder::error_answer(unsigned status, const Request& request) const {
    Response response;
    try {
        response = catcher ? (*catcher)(status, request)
                           : Response::text(status, default_error_text(status));
    } catch (const std::exception& e) {
        log::error(log_target, "Catcher failed for {}: {}", status, e.what());
        response = Response::text(status, default_error_text(status));
    } catch (...) {
        log::error(log_target, "Catcher failed for {}", status);
        response = Response::text(status, default_error_text(status));
    }
    response.status = status;
    return response;
}

void Responder::finish(const Request& request, Response& response) const {
    const Response::Line nosniff{"X-Content-Type-Options", "nosniff"};
    const Response::Line frames{"X-Frame-Options", "SAMEORIGIN"};
    const Response::Line permissions{"Permissions-Policy", "interest-cohort=()"};
    if (ident)
        response.add_headers_if_absent({nosniff, frames, permissions, {"Server", ident->value()}});
    else
        response.add_headers_if_absent({nosniff, frames, permissions});
    for (const auto& hook : hooks) {
        try {
            if (hook.on_response)
                hook.on_response(request, response);
        } catch (const std::exception& e) {
            log::error(log_target, "Response hook {} failed: {}", hook.name, e.what());
        } catch (...) {
            log::error(log_target, "Response hook {} failed", hook.name);
        }
    }
}

} // namespace ostrel::http::detail
