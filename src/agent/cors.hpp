#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace ostrel::agent {

/// Why the `Cors` guard refuses a request.
enum class CorsError {
    /// A browser sent it for a page of an origin that `allowed_origins` does not list.
    Invalid,
};

/// Whether a "Host" value names this machine's loopback interface by a name no one else can
/// point elsewhere: "localhost" (any case), "127.0.0.1" or any other 127.x.y.z address, or
/// "[::1]", each with or without a port.
bool is_loopback_host(std::string_view host);

/// The origin check. The response hook lets the calling page read every answer, refusals
/// included. The request guard admits every request while `allowed_origins` is unset; set, it
/// keeps pages of other origins from acting through the agent.
struct Cors {
    /// Sets exactly one "Access-Control-Allow-Origin: *" and one "Vary: Origin".
    static void on_response(const http::Request& request, http::Response& response);

    /// The hook attached once to the server, named "Cors".
    static http::ResponseHook response_hook();

    /// The request guard. With `allowed_origins` set, refuses a request whose "Host" is not a
    /// loopback name (`is_loopback_host`): a page reached under another name that resolves to
    /// this machine (DNS rebinding, "0.0.0.0") makes same-origin requests, which carry neither
    /// header below. Then refuses a request whose "Origin" is not in the list (every one, if it
    /// has several), and a request without "Origin" whose "Sec-Fetch-Site" is anything but
    /// "same-origin" or "none": a browser sends no Origin on some requests of other sites' pages
    /// (an image, a link, a plain form), but it does send that. A request with neither header
    /// (curl, the user's own programs) is admitted.
    static Result<Cors, CorsError>
    from_request(const http::Request& request,
                 const std::optional<std::vector<std::string>>& allowed_origins);

    /// `from_request` as the routes' guard: a refused request gets 403 from the catcher and one
    /// record (at most ten a second) naming the path and the page's origin. Empty while
    /// `allowed_origins` is unset, so that nothing runs for the guard at all.
    static http::Guard guard(std::optional<std::vector<std::string>> allowed_origins);
};

} // namespace ostrel::agent
