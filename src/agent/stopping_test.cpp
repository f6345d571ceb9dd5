/*
 * Checks that StopRequest trips a built server's shutdown handle whatever the order of request()
 * and connect(), including when the two race on different threads.
 */
#include "agent/stopping.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ostrel::agent {
namespace {

// A service that is built and never launched: only its shutdown trigger matters here.
struct Service {
    boost::asio::io_context io;
    http::Server server{io.get_executor(), {}, {}, layered::ProcessInputs{}};
};

TEST(StopRequest, TripsTheShutdownWhetherItCameBeforeOrAfterTheService) {
    // True covers a request stored in requested_ and replayed by connect(). False covers a request
    // reaching an already stored handle.
    for (const bool request_first : {true, false}) {
        SCOPED_TRACE(request_first ? "request first" : "service first");
        Service service;
        StopRequest stop;
        if (request_first)
            stop.request();
        EXPECT_FALSE(service.server.shutdown_handle().triggered());
        stop.connect(service.server.shutdown_handle());
        if (!request_first) {
            EXPECT_FALSE(service.server.shutdown_handle().triggered());
            stop.request();
        }
        EXPECT_TRUE(service.server.shutdown_handle().triggered());
        stop.request(); // again: nothing more happens
        EXPECT_TRUE(service.server.shutdown_handle().triggered());
    }
}

TEST(StopRequest, RequestRacingTheConnectIsNeverLost) {
    // Two hundred rounds give the request thread many chances to land before, during and after
    // connect(). The mutex makes every ordering end triggered, so a single untriggered round fails
    // the test.
    for (int round = 0; round < 200; ++round) {
        Service service;
        StopRequest stop;
        std::thread requester([&stop] { stop.request(); });
        stop.connect(service.server.shutdown_handle());
        requester.join();
        ASSERT_TRUE(service.server.shutdown_handle().triggered()) << "round " << round;
    }
}

} // namespace
} // namespace ostrel::agent
