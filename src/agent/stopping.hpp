#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http/server.hpp"

// The ways the agent is asked to stop that reach the service from outside it: the system's quit
// request and SIGHUP. (SIGTERM and SIGINT are the HTTP server's own, and "/shutdown" trips the
// service's trigger directly.) Each ends in the service's shutdown, so every stop is the same
// orderly one.

namespace ostrel::agent {

/// Carries the system's request to quit (logout, shutdown, "Quit" in Activity Monitor) from the
/// main thread's event loop to the service's shutdown trigger, so the agent stops as SIGTERM stops
/// it without depending on who handles SIGTERM. Thread-safe; a request made before the service
/// exists stops it as soon as it is connected.
class StopRequest {
public:
    void request();
    /// Called once the service exists, with its shutdown handle.
    void connect(http::Shutdown shutdown);

private:
    std::mutex mutex_;
    std::optional<http::Shutdown> shutdown_;
    bool requested_ = false;
};

/// The record written when SIGHUP stops the agent.
inline constexpr std::string_view hangup_text =
    "SIGHUP: the terminal the agent was started from has closed (or the signal was sent); "
    "shutting down";

/// From now on SIGHUP stops the agent as SIGTERM does, through `stop`, after `hangup_text`:
/// closing the terminal an agent was started from ends it with status 0, not with the signal's
/// default death. A SIGHUP that the agent was started with ignored (`nohup`) stays ignored, and
/// one that comes after the first changes nothing. The signal is watched on `executor` until the
/// process ends.
void stop_on_hangup(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<StopRequest>& stop);

} // namespace ostrel::agent
