#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/common.hpp"
#include "http/settings.hpp"

/// A small HTTP/1.1 server: GET routes (HEAD answered by the GET route without a body), one
/// catch-all error handler, response hooks, graceful shutdown on a one-shot trigger or signals.
namespace ostrel::http {

namespace detail {
class ShutdownTrigger;
}

/// Copyable handle to the server's one-shot shutdown trigger. Thread-safe; tripping it again
/// changes nothing.
class Shutdown {
public:
    void trigger() const;
    bool triggered() const;

private:
    friend class Server;
    explicit Shutdown(std::shared_ptr<detail::ShutdownTrigger> trigger);
    std::shared_ptr<detail::ShutdownTrigger> trigger_;
};

/// Where a launched server listens, and what its settings came from.
struct Listening {
    std::string address;
    std::uint16_t port = 0; ///< as bound (the one given, or the system's choice for 0)
    /// The configuration file obeyed (`Settings::file`); none: no file.
    std::optional<std::filesystem::path> settings_file;
};

class Server {
public:
    /// `control` runs the listener, the signals and the shutdown; connections are spread over
    /// `workers` (none: `control` takes them too). Each must belong to an execution context that
    /// one thread runs: a connection's socket and timer are used without further synchronisation.
    /// `task_settings` (e.g. address, port, log_level) sit above the configuration file's
    /// "default" table and below its "release" and "global" tables and the OSTREL_HTTP_*
    /// environment (see `extract_settings`). Nothing is read or bound before `launch`. The default
    /// security-header hook is built in.
    Server(boost::asio::any_io_executor control, std::vector<boost::asio::any_io_executor> workers,
           layered::Table task_settings, layered::ProcessInputs inputs);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// mount, register_catcher, attach and on_listening build the server: call them before
    /// `launch`, from one thread. Handlers run on a connection's executor and may suspend without
    /// holding a thread; an exception from one becomes a 500 through the catcher.
    void mount(std::vector<Route> routes);
    void register_catcher(Catcher catcher);
    void attach(ResponseHook hook);
    /// Called once, on the control executor, when the server listens.
    void on_listening(std::function<void(const Listening& listening)> call);
    /// Refuses port 0 ("any free port") as a bad setting, for a server whose clients find it only
    /// at the port its settings name.
    void require_fixed_port();
    /// Every connection is served unless this says no (see `ConnectionAdmission`).
    void admit_connections(ConnectionAdmission admission);
    /// Called on the control executor during `launch`, once for each of the settings' warnings
    /// (`Settings::warnings`: a configuration file passed over, keys nobody reads), before the
    /// port is bound. Without it they are logged as warnings of the HTTP layer.
    void on_settings_warning(std::function<void(const std::string& warning)> call);
    /// Called, on the thread of the connection that closed last, when a burst of connections is
    /// over: after a peak of at least 256 live connections, 64 or fewer are left. The moment to
    /// give the memory they used back to the system.
    void on_burst_end(std::function<void()> call);
    /// Stays usable after the server is destroyed.
    Shutdown shutdown_handle() const;

    /// Extracts the settings, binds, serves until a shutdown is triggered (by the handle or a
    /// configured signal) and shuts down gracefully. Fails with a `LaunchError`: its kind, its
    /// text ("failed to extract configuration", "binding failed: <os text> (os error N)",
    /// "shutdown failed" or "shutdown failed: <text>"), where it was to listen and, for a bind
    /// failure, the system's error number.
    /// Connections still open after grace + mercy are cut and their handlers abandoned; the
    /// caller is expected to end the process soon after. The configured signals stay caught, and
    /// change nothing, until the server is destroyed.
    boost::asio::awaitable<Result<void, LaunchError>> launch();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace ostrel::http
