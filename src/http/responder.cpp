#include "http/responder.hpp"

#include <exception>

#include <fmt/format.h>

#include "log.hpp"

namespace ostrel::http::detail {
namespace {

std::string default_error_text(unsigned status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

} // namespace

boost::asio::awaitable<Response> Responder::answer(const Request& request) const {
    const Route* route = nullptr;
    if (request.method == "GET" || request.method == "HEAD") {
        const auto path = request.path();
        for (const auto& candidate : routes)
            if (candidate.path == path) {
                route = &candidate;
                break;
            }
    }
    if (route == nullptr)
        co_return error_answer(404, request);

    std::string failure;
    try {
        co_return co_await route->handler(request);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log::error(log_target, "Handler for {} failed: {}", route->path, failure);
    co_return error_answer(500, request);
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
    response.add_header_if_absent("X-Content-Type-Options", "nosniff");
    response.add_header_if_absent("X-Frame-Options", "SAMEORIGIN");
    response.add_header_if_absent("Permissions-Policy", "interest-cohort=()");
    if (ident)
        response.add_header_if_absent("Server", *ident);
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
