#pragma once

#include "http/message.hpp"
#include "http/server.hpp"

namespace ostrel::server {

/// The origin check. Every origin may call the agent and every request is admitted (so there is no
/// guard to run before a route); the response hook lets the calling page read every answer. Who
/// may do what is decided inside the endpoints (the user id), not by origin.
struct Cors {
    /// Sets exactly one "Access-Control-Allow-Origin: *" and one "Vary: Origin".
    static void on_response(const http::Request& request, http::Response& response);

    /// The hook attached once to the server, named "Cors".
    static http::ResponseHook response_hook();
};

} // namespace ostrel::server
