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
        EXPECT_EQ(c.text,
                  bind_failure_text(LaunchFailure::from(Error{c.failure}), "127.0.0.1", c.port));
    }
}

TEST(LaunchFailure, TellsABindFailureAndItsErrorNumberFromTheText) {
    using Kind = LaunchFailure::Kind;
    struct Case {
        std::string text;
        Kind kind;
        int os_error;
        std::string reason;
    };
    const Case cases[] = {
        {"binding failed: " + os_error_text(EADDRINUSE), Kind::bind, EADDRINUSE,
         os_error_text(EADDRINUSE)},
        {"binding failed: " + os_error_text(EACCES), Kind::bind, EACCES, os_error_text(EACCES)},
        // A text without a number, or with a broken one, is still a bind failure, of no number.
        {"binding failed: strange", Kind::bind, 0, "strange"},
        {"binding failed: x (os error 98", Kind::bind, 0, "x (os error 98"},
        {"binding failed: x (os error 9x8)", Kind::bind, 0, "x (os error 9x8)"},
        {"binding failed: x (os error )", Kind::bind, 0, "x (os error )"},
        {"binding failed: x (os error 99999999999999)", Kind::bind, 0,
         "x (os error 99999999999999)"},
        // Only the start says what failed.
        {"failed to extract configuration", Kind::other, 0, ""},
        {"shutdown failed: binding failed: x (os error 98)", Kind::other, 0, ""},
        {"", Kind::other, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LaunchFailure failure = LaunchFailure::from(Error{c.text});
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.os_error, c.os_error);
        EXPECT_EQ(failure.reason, c.reason);
    }
}

} // namespace
} // namespace ostrel::agent
