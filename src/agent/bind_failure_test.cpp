#include "agent/bind_failure.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ostrel::agent {
namespace {

TEST(BindFailure, NamesAddressAndPortAndWhatToDo) {
    const std::string bind = "binding failed: ";
    struct Case {
        std::string failure;
        std::uint16_t port;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {bind + os_error_text(EACCES), 1023,
         "Port 1023 on 127.0.0.1 is a privileged port (below 1024), on which only the "
         "administrator may listen; choose a server_port from 1024 to 65535 (the default is "
         "42950)"},
        {bind + os_error_text(EACCES), 1024,
         "The system does not let this user listen on port 1024 on 127.0.0.1; choose another "
         "server_port"},
        {bind + os_error_text(EADDRNOTAVAIL), 9000,
         "127.0.0.1 is not an address of this machine, so the agent cannot listen there (port "
         "9000); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or address in Http.toml) to "
         "one of its addresses, or leave it out to listen on 127.0.0.1"},
        {bind + os_error_text(ENOBUFS), 9000,
         "Cannot listen on port 9000 on 127.0.0.1: " + os_error_text(ENOBUFS)},
        // A taken port has a line of its own; other failures are no bind failures.
        {bind + os_error_text(EADDRINUSE), 9000, std::nullopt},
        {"failed to extract configuration", 9000, std::nullopt},
        {"shutdown failed", 9000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(c.text, bind_failure_text(c.failure, "127.0.0.1", c.port));
    }
}

} // namespace
} // namespace ostrel::agent
