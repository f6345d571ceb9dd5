#include "agent/stopping.hpp"

#include <csignal>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"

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

namespace {

// Waits for the next SIGHUP; the set lives as long as a wait is pending, so to the end.
void wait_for_hangup(const std::shared_ptr<boost::asio::signal_set>& signals,
                     const std::shared_ptr<StopRequest>& stop, bool first) {
    signals->async_wait([signals, stop, first](const boost::system::error_code& error, int) {
        if (error)
            return;
        if (first) {
            log::info(log::app_target, "{}", hangup_text);
            stop->request();
        }
        wait_for_hangup(signals, stop, false);
    });
}

} // namespace

void stop_on_hangup(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<StopRequest>& stop) {
    // Started by nohup (or anything else that ignores it on purpose): keep running.
    struct sigaction current {};
    if (::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    wait_for_hangup(std::make_shared<boost::asio::signal_set>(executor, SIGHUP), stop, true);
}

} // namespace ostrel::agent
