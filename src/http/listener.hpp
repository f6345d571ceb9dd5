#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/result.hpp"
#include "http/common.hpp"
#include "http/session.hpp"
#include "http/settings.hpp"
#include "http/shutdown.hpp"

/// The listening socket, its accept loop, and the signals that trip the shutdown.
namespace ostrel::http::detail {

/// A listening socket on `endpoint`. Fails with a bind failure (see `LaunchError`).
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>, LaunchError>
listen_on(const boost::asio::any_io_executor& executor, const ListenEndpoint& endpoint);

/// Accepts connections until `acceptor` closes, spreading them over `workers` in turn. Out of
/// descriptors, it closes idle connections and pauses briefly instead of spinning.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                         std::vector<boost::asio::any_io_executor> workers,
                                         std::shared_ptr<ServerCore> core);

/// Trips `trigger` on the first of the configured signals (SIGINT when `sigint`, and `signals`);
/// none when nothing is configured. Cancel the set to stop listening.
std::shared_ptr<boost::asio::signal_set>
watch_signals(const boost::asio::any_io_executor& executor, const ShutdownSettings& settings,
              const std::shared_ptr<ShutdownTrigger>& trigger);

} // namespace ostrel::http::detail
