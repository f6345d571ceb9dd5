/*
 * Both methods hold the mutex, so whichever of request() and connect() runs second fires the
 * trigger and no request is lost.
 */
#include "agent/stop_request.hpp"

#include <utility>

namespace ostrel::agent {

void StopRequest::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (shutdown_)
        shutdown_->trigger();
}

void StopRequest::connect(http::Shutdown shutdown) {
    std::lock_guard lock(mutex_);
    shutdown_ = std::move(shutdown);
    if (requested_)
        shutdown_->trigger();
}

} // namespace ostrel::agent
