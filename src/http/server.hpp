#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/settings.hpp"
#include "result.hpp"

/// A small HTTP/1.1 server: GET routes (HEAD answered by the GET route without a body), one
/// catch-all error handler, response hooks, graceful shutdown on a one-shot trigger or signals.
namespace ostrel::http {

/// Target of the HTTP layer's own records.
inline constexpr std::string_view log_target = "ostrel::http";

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

/// A GET route for an exact path.
struct Route {
    std::string path;
    Handler handler;
};

/// Answers every error status (404 for no matching route or method, 500 for a handler that threw,
/// 400 for an unparsable request, which it sees as a GET of "/"); the same status goes out. An
/// oversized header (over 8 KiB) or body (over 64 KiB) counts as unparsable and also gets 400.
/// Runs on any server thread; must not block.
using Catcher = std::function<Response(unsigned status, const Request&)>;

/// Runs on every response just before it is sent, in the order attached, after the built-in
/// security headers and the "Server" header. Runs on any server thread.
struct ResponseHook {
    std::string name;
    std::function<void(const Request&, Response&)> on_response;
};

/// Told the address and the port the server listens on.
using ListeningHook = std::function<void(const std::string& address, std::uint16_t port)>;

/// Copyable handle to the server's one-shot shutdown trigger. Thread-safe; tripping it again
/// changes nothing.
class Shutdown {
public:
    void trigger() const;
    bool triggered() const;

    struct State;
    explicit Shutdown(std::shared_ptr<State> state)
        : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

class Server {
public:
    /// `task_settings` (e.g. address, port, log_level) sit above the configuration file's "default"
    /// table and below its "release" and "global" tables and the OSTREL_HTTP_* environment (see
    /// `extract_settings`). Nothing is read or bound before `launch`. The default security-header
    /// hook is attached here.
    Server(boost::asio::any_io_executor executor, layered::Table task_settings,
           ConfigSources sources);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// mount, register_catcher and attach are for building the server: call them before `launch`,
    /// from one thread. Handlers run on the server's executor and may suspend without holding a
    /// thread; an exception from one becomes a 500 through the catcher.
    void mount(std::vector<Route> routes);
    void register_catcher(Catcher catcher);
    void attach(ResponseHook hook);
    /// Stays usable after the server is destroyed, as long as its executor's context lives.
    Shutdown shutdown_handle() const;
    /// `listening` runs once, on a server thread, as soon as the port is bound and published
    /// (after signals are handled, before the first connection is accepted).
    void on_listening(ListeningHook listening);

    /// Extracts the settings, binds, serves until a shutdown is triggered (by the handle or a
    /// configured signal) and shuts down gracefully. Fails with "failed to extract configuration",
    /// "binding failed: <os text> (os error N)", "shutdown failed" or "shutdown failed: <text>".
    /// Connections still open after grace + mercy are cut and their handlers abandoned; the
    /// caller is expected to end the process soon after.
    boost::asio::awaitable<Result<void>> launch();

    /// The bound port once listening, 0 before.
    std::uint16_t local_port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace ostrel::http
