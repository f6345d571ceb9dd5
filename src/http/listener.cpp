#include "http/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/log_rate_limit.hpp"
#include "base/text.hpp"
#include "http/common.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace ostrel::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto exhausted_pause = std::chrono::milliseconds(100);

// Accepting fails over and over while clients keep connecting to an exhausted process.
log::RateLimit accept_failures("Accepting a connection failed", 1);

bool out_of_resources(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory ||
           error == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

Result<std::shared_ptr<tcp::acceptor>, LaunchError> listen_on(const asio::any_io_executor& executor,
                                                              const ListenEndpoint& endpoint) {
    const tcp::endpoint local(endpoint.ip, endpoint.port);
    const auto failure = [&](std::string_view prefix, const boost::system::error_code& error) {
        return LaunchError{LaunchError::Kind::bind,
                           std::string(prefix) + os_error_text(error.value()), endpoint,
                           error.value()};
    };
    boost::system::error_code error;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    // A socket of the address's family could not be had at all: said without the prefix.
    if (acceptor->open(local.protocol(), error); error)
        return failure("", error);
    acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor->bind(local, error);
    if (!error)
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return failure("binding failed: ", error);
    return acceptor;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::vector<asio::any_io_executor> workers,
                                  std::shared_ptr<ServerCore> core) {
    for (std::size_t next = 0; acceptor->is_open(); next = (next + 1) % workers.size()) {
        auto [error, socket] = co_await acceptor->async_accept(workers[next], tuple_awaitable);
        if (error == asio::error::operation_aborted || !acceptor->is_open())
            break;
        if (error) {
            if (out_of_resources(error)) {
                // Idle persistent connections hold descriptors that a new client needs more.
                log::limited(accept_failures, log::Level::error, log_target,
                             "Accepting a connection failed: {}", error.message());
                core->connections.close_idle();
                asio::steady_timer pause(acceptor->get_executor(), exhausted_pause);
                co_await pause.async_wait(tuple_awaitable);
            }
            continue;
        }
        // Answers go out in one write each; Nagle's delay would only hold back pipelined ones.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The session starts on its worker, so that its memory comes from that thread's heap:
        // allocated here, it would sit between the blocks this thread keeps for every socket
        // ever open at once, and stay resident after the connection has gone.
        asio::post(workers[next], [core, socket = std::move(socket)]() mutable {
            // The executor first: the order in which arguments are evaluated is unspecified, and
            // run_session's parameter may take the socket before get_executor() reads it.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, run_session(core, std::move(socket)), asio::detached);
        });
    }
}

std::shared_ptr<asio::signal_set> watch_signals(const asio::any_io_executor& executor,
                                                const ShutdownSettings& settings,
                                                const std::shared_ptr<ShutdownTrigger>& trigger) {
    if (!settings.sigint && settings.signals.empty())
        return nullptr;
    auto signals = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code ignored;
    if (settings.sigint)
        signals->add(SIGINT, ignored);
    for (int number : settings.signals)
        signals->add(number, ignored);
    signals->async_wait([signals, trigger](const boost::system::error_code& error, int number) {
        if (error)
            return;
        log::info(log_target, "Received signal {}; shutting down", number);
        trigger->trip();
    });
    return signals;
}

} // namespace ostrel::http::detail
