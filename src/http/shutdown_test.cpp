#include "http/shutdown.hpp"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/session.hpp"

namespace ostrel::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An accepted server-side connection registered in a registry, with its client end.
struct Accepted {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{io};
    std::shared_ptr<Connection> server_side;
    ConnectionRegistry registry;

    Accepted() {
        client.connect(acceptor.local_endpoint());
        server_side = std::make_shared<Connection>(acceptor.accept());
        registry.add(server_side);
    }
};

TEST(ConnectionRegistry, CloseIdleSparesAConnectionWithUnreadBytes) {
    // The session has not read yet, but a request has begun to arrive: it is in progress.
    Accepted accepted;
    asio::write(accepted.client, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHo")));
    accepted.server_side->socket.wait(tcp::socket::wait_read);
    accepted.registry.close_idle();
    accepted.io.run();
    EXPECT_TRUE(accepted.server_side->socket.is_open());
}

TEST(ConnectionRegistry, CloseIdleClosesOnlyIdleConnections) {
    Accepted waiting;
    waiting.registry.close_idle();
    waiting.io.run();
    EXPECT_FALSE(waiting.server_side->socket.is_open());

    Accepted busy;
    busy.server_side->idle = false;
    busy.registry.close_idle();
    busy.io.run();
    EXPECT_TRUE(busy.server_side->socket.is_open());
}

} // namespace
} // namespace ostrel::http::detail
