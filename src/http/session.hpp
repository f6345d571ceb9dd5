#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/common.hpp"
#include "http/responder.hpp"
#include "http/shutdown.hpp"

/// One connection's loop: read a request, answer it, write the answer, until the peer or a
/// timeout ends it or the server drains.
namespace ostrel::http::detail {

/// Time a started request has to arrive whole, and an answer has to be written.
inline constexpr std::chrono::seconds transfer_timeout{10};
/// With keep_alive 0 the one request of a connection still gets this long to start.
inline constexpr std::chrono::seconds first_request_timeout{5};
/// How long a connection that the admission refused waits for the head of its request, to be
/// answered 403 and closed; one without a whole head by then is closed without an answer. A
/// browser sends its request as soon as it has connected.
inline constexpr std::chrono::milliseconds refused_request_wait{250};

/// What every connection of a server uses. Shared by the server and its sessions, so that a
/// session whose connection was cut at shutdown can never outlive it.
struct ServerCore {
    Responder responder;
    std::chrono::seconds keep_alive{5}; ///< 0: one request per connection
    ConnectionRegistry connections;
    ConnectionAdmission admission; ///< empty: every connection is served
};

/// An accepted connection: its socket and a deadline that closes it. Used only on the thread of
/// its socket's executor.
struct Connection : std::enable_shared_from_this<Connection> {
    using Clock = std::chrono::steady_clock;

    explicit Connection(boost::asio::ip::tcp::socket socket);

    /// Closes the connection when `deadline` passes (Clock::time_point::max(): never). Moving a
    /// deadline later costs nothing: the timer, when it fires, compares and waits on.
    void expire_at(Clock::time_point deadline);
    /// Closes the socket, ending the session's pending read or write.
    void close();
    /// True when the peer has sent bytes that the session has not read yet.
    bool has_unread_bytes();

    boost::asio::ip::tcp::socket socket;
    bool idle = true; ///< waiting for a request to start, with nothing unread

private:
    void watch();

    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_for_; ///< when the timer fires, while `watching_`
    bool watching_ = false;
};

/// Serves `socket` until it closes; registers the connection for the shutdown meanwhile. Never
/// throws: a failure closes this connection only, and is logged.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core,
                                         boost::asio::ip::tcp::socket socket);

} // namespace ostrel::http::detail
