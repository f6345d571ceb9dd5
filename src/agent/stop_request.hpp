#pragma once

#include <mutex>
#include <optional>

#include "http/server.hpp"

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

} // namespace ostrel::agent
