#include "agent/local_peers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_test_support.hpp"
#include "base/users.hpp"

namespace ostrel::agent {
namespace {

namespace ip = boost::asio::ip;
using ::testing::HasSubstr;

const ip::tcp::endpoint agent(ip::make_address("127.0.0.1"), 42950);
const ip::tcp::endpoint peer(ip::make_address("127.0.0.1"), 51000);

TEST(OwnUserOnly, ServesTheUsersAndRootsProgramsAndRefusesTheRest) {
    auto& logger = test_support::RecordingLogger::install();
    const uid_t user = 4242;
    const std::string agent_user = users::describe(user);
    struct Case {
        const char* what;
        Result<platform::SocketOwner> owner;
        bool admitted;
        std::string record;    // part of the refusal's record
        bool recorded_unasked; // recorded also when no request had arrived
    };
    const Case cases[] = {
        {"the user's own program", platform::SocketOwner{user, true}, true, "", false},
        {"root's", platform::SocketOwner{0, true}, true, "", false},
        // Named by uid alone, even where the user database knows a name: no lookup per refusal.
        {"another user's", platform::SocketOwner{65534, true}, false,
         "a program of uid 65534 made it, and the agent serves only programs of its own user, " +
             agent_user + ", and of root",
         true},
        // What is left of a closed socket reads as root's: it must not pass as root.
        {"a peer that closed, read as root", platform::SocketOwner{0, false}, false,
         "no program holds its other end any more", false},
        {"the user's, closed", platform::SocketOwner{user, false}, false,
         "no program holds its other end any more", false},
        {"the lookup failed", Error{"no such connection"}, false,
         "cannot tell which user's program made it (no such connection)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<ip::tcp::endpoint, ip::tcp::endpoint>> asked;
        const auto admission = own_user_only(
            user, [&](const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
                asked.emplace_back(local, remote);
                return c.owner;
            });
        const std::size_t before = logger.messages().size();
        const http::Admission verdict = admission(agent, peer);
        EXPECT_EQ(c.admitted, verdict.admitted);
        // Asked about the peer's socket: bound to the peer's address, connected to the agent's.
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(peer, asked[0].first);
        EXPECT_EQ(agent, asked[0].second);
        // Nothing is recorded until the connection is turned away.
        EXPECT_EQ(before, logger.messages().size());
        if (c.admitted)
            continue;
        ASSERT_TRUE(verdict.on_refused);
        const http::Request request{"GET", "/shutdown?x", {}};
        verdict.on_refused(&request);
        auto messages = logger.messages();
        ASSERT_EQ(before + 1, messages.size());
        EXPECT_THAT(messages.back(), HasSubstr(c.record));
        EXPECT_THAT(messages.back(),
                    HasSubstr("Refused a connection from 127.0.0.1:51000 (GET /shutdown): "));
        // Turned away before its request came.
        verdict.on_refused(nullptr);
        messages = logger.messages();
        ASSERT_EQ(before + (c.recorded_unasked ? 2 : 1), messages.size());
        if (c.recorded_unasked) {
            EXPECT_EQ("Refused a connection from 127.0.0.1:51000: " + c.record, messages.back());
        }
    }
}

TEST(OwnUserOnly, AnIPv6PeerIsNamedInBrackets) {
    auto& logger = test_support::RecordingLogger::install();
    const auto admission = own_user_only(1, [](const auto&, const auto&) {
        return Result<platform::SocketOwner>(platform::SocketOwner{2, true});
    });
    const auto verdict = admission(ip::tcp::endpoint(ip::make_address("::1"), 42950),
                                   ip::tcp::endpoint(ip::make_address("::1"), 51000));
    ASSERT_FALSE(verdict.admitted);
    const http::Request request{"HEAD", "/", {}};
    verdict.on_refused(&request);
    EXPECT_THAT(logger.messages().back(),
                HasSubstr("Refused a connection from [::1]:51000 (HEAD /): "));
}

} // namespace
} // namespace ostrel::agent
