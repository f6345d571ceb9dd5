#include "agent/bind_failure.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ostrel::agent {
namespace {

using Kind = http::LaunchError::Kind;

http::LaunchError failure(Kind kind, int os_error, std::uint16_t port) {
    const std::string text = kind == Kind::bind       ? "binding failed: " + os_error_text(os_error)
                             : kind == Kind::settings ? "failed to extract configuration"
                                                      : "shutdown failed";
    return {kind, text,
            http::ListenEndpoint{"127.0.0.1", boost::asio::ip::make_address("127.0.0.1"), port},
            os_error};
}

TEST(BindFailure, NamesAddressAndPortAndWhatToDo) {
    struct Case {
        http::LaunchError failure;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {failure(Kind::bind, EACCES, 1023),
         "Port 1023 on 127.0.0.1 is a privileged port (below 1024), on which only the "
         "administrator may listen; choose a server_port of 1024 or above (the default is "
         "42950)"},
        {failure(Kind::bind, EACCES, 1024),
         "The system does not let this user listen on port 1024 on 127.0.0.1; choose another "
         "server_port"},
        {failure(Kind::bind, EADDRNOTAVAIL, 9000),
         "127.0.0.1 is not an address of this machine, so the agent cannot listen there (port "
         "9000); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or address in Http.toml) to "
         "one of its addresses, or leave it out to listen on 127.0.0.1"},
        {failure(Kind::bind, ENOBUFS, 9000),
         "Cannot listen on port 9000 on 127.0.0.1: " + os_error_text(ENOBUFS)},
        // A taken port has a line of its own; other failures are no bind failures, whatever
        // error number they carry.
        {failure(Kind::bind, EADDRINUSE, 9000), std::nullopt},
        {failure(Kind::settings, EACCES, 9000), std::nullopt},
        {failure(Kind::shutdown, EACCES, 9000), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(c.text, bind_failure_text(c.failure));
    }
}

} // namespace
} // namespace ostrel::agent
