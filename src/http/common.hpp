#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"
#include "http/settings.hpp"

/// The names the server's parts share with each other and with the application that plugs into
/// it: routes and their guards, the catcher, response hooks, the connection admission. The public
/// face, `Server` and `Shutdown`, is server.hpp. A launch's failure is here too: the listener makes
/// one.
namespace ostrel::http {

/// Target of the HTTP layer's own records.
inline constexpr std::string_view log_target = "ostrel::http";

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

/// A request guard: runs before a route's handler, on the connection's thread, and must not block.
/// A status refuses the request: the catcher answers with it, and the handler never runs.
using Guard = std::function<std::optional<unsigned>(const Request&)>;

/// A GET route for an exact path.
struct Route {
    std::string path;
    Handler handler;
    Guard guard = {}; ///< empty: every request reaches the handler
};

/// Answers every error status (404 for no matching route or method, 500 for a handler that threw,
/// 400 for a request that cannot be parsed or breaks a limit, which it sees as a GET of "/"); the
/// same status goes out. Runs on any server thread; must not block.
using Catcher = std::function<Response(unsigned status, const Request&)>;

/// What a `ConnectionAdmission` decided about one connection.
struct Admission {
    bool admitted = true;
    /// For a refused connection: called once, as it is closed, with its first request when the
    /// whole head of one had arrived, else with none. Runs on the connection's thread.
    std::function<void(const Request*)> on_refused = {};
};

/// Decides, once for each accepted connection and before anything is read from it, whether its
/// requests may run: given the connection's local and remote addresses. Runs on the connection's
/// thread and holds it meanwhile, so it must be quick and bounded. A refused connection is kept
/// only until the head of its first request has arrived, a quarter of a second at most: then it
/// gets the catcher's 403 with "Connection: close" and is closed; without a whole head by then, it
/// is closed without an answer. No request of it runs.
using ConnectionAdmission = std::function<Admission(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote)>;

/// Runs on every response just before it is sent, in the order attached, after the built-in
/// security headers and the "Server" header. Runs on any server thread.
struct ResponseHook {
    std::string name;
    std::function<void(const Request&, Response&)> on_response;
};

/// Why `Server::launch` failed.
struct LaunchError {
    enum class Kind {
        settings, ///< "failed to extract configuration"
        bind,     ///< the listening socket: "binding failed: <os text> (os error N)"
        shutdown, ///< "shutdown failed" or "shutdown failed: <text>"
    };
    Kind kind = Kind::settings;
    /// What the server reports; the texts above, fixed.
    std::string text;
    /// Where the server was to listen, once the settings were extracted.
    std::optional<ListenEndpoint> endpoint = {};
    /// For `bind`: the system's error number.
    int os_error = 0;
    /// For `settings`: what was wrong with them, as the layer's "Configuration: …" record says it
    /// (outside text: escape it for a record).
    std::string detail = {};
};

namespace detail {

/// Awaits an operation as a tuple of its error and results, so that a failure is a value to look
/// at, never an exception.
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace detail

} // namespace ostrel::http
