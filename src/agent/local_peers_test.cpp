#include "agent/local_peers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_test_support.hpp"

namespace ostrel::agent {
namespace {

namespace ip = boost::asio::ip;
using ::testing::HasSubstr;

const ip::tcp::endpoint agent(ip::make_address("127.0.0.1"), 42950);
const ip::tcp::endpoint peer(ip::make_address("127.0.0.1"), 51000);

TEST(OwnUserOnly, ServesTheUsersAndRootsProgramsAndRefusesTheRest) {
    auto& logger = test_support::RecordingLogger::install();
    const uid_t user = 4242;
    struct Case {
        const char* what;
        Result<platform::SocketOwner> owner;
        bool admitted;
        std::string record; // part of the refusal's record
    };
    const Case cases[] = {
        {"the user's own program", platform::SocketOwner{user, true}, true, ""},
        {"root's", platform::SocketOwner{0, true}, true, ""},
        {"another user's", platform::SocketOwner{4243, true}, false,
         "a program of uid 4243 made it, and the agent serves only programs of its own user, uid "
         "4242, and of root"},
        // What is left of a closed socket reads as root's: it must not pass as root.
        {"a peer that closed, read as root", platform::SocketOwner{0, false}, false,
         "no program holds its other end any more"},
        {"the user's, closed", platform::SocketOwner{user, false}, false,
         "no program holds its other end any more"},
        {"the lookup failed", Error{"no such connection"}, false,
         "cannot tell which user's program made it (no such connection)"},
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
        // Nothing is recorded until a request is refused.
        EXPECT_EQ(before, logger.messages().size());
        if (!c.admitted) {
            ASSERT_TRUE(verdict.on_refused);
            verdict.on_refused({"GET", "/shutdown?x", {}});
            const auto messages = logger.messages();
            ASSERT_EQ(before + 1, messages.size());
            EXPECT_THAT(messages.back(), HasSubstr(c.record));
            EXPECT_THAT(messages.back(),
                        HasSubstr("Refused a connection from 127.0.0.1:51000 (GET /shutdown): "));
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
    verdict.on_refused({"HEAD", "/", {}});
    EXPECT_THAT(logger.messages().back(),
                HasSubstr("Refused a connection from [::1]:51000 (HEAD /): "));
}

} // namespace
} // namespace ostrel::agent
