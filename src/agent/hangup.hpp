#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/stop_request.hpp"

namespace ostrel::agent {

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
