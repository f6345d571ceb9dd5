#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/common.hpp"
#include "http/message.hpp"

/// Turns a request into a finished response: the route for its path, the catcher for error
/// statuses, then the built-in headers and the response hooks. Filled before the server launches,
/// read-only (and so shared freely between threads) while it serves.
namespace ostrel::http::detail {

struct Responder {
    std::vector<Route> routes;
    std::optional<Catcher> catcher;
    std::vector<ResponseHook> hooks;
    std::optional<StoredFieldValue> ident; ///< the "Server" header, if any

    /// The route that answers `request`: the GET route of its path, for GET and HEAD.
    const Route* route_for(const Request& request) const;
    /// The catcher's answer for `status`, or a plain text when there is none or it throws.
    Response error_answer(unsigned status, const Request& request) const;
    /// Adds the security headers and "Server" where absent, then runs the hooks in order.
    void finish(const Request& request, Response& response) const;
};

} // namespace ostrel::http::detail
