#include "agent/local_peers.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_test_support.hpp"
#include "base/test_support.hpp"
#include "base/users.hpp"

#include <unistd.h>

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

// A source that gives `answer` about any socket, and counts what it was asked.
struct FakeSource {
    std::string name;
    Result<platform::SocketOwner> answer;
    std::shared_ptr<int> asked = std::make_shared<int>(0);

    platform::SocketOwnerSource source() const {
        return {name, [answer = answer, asked = asked](const ip::tcp::endpoint& local,
                                                       const ip::tcp::endpoint& remote,
                                                       std::chrono::milliseconds) {
                    ++*asked;
                    // Tried on a real loopback connection.
                    EXPECT_TRUE(local.address().is_loopback());
                    EXPECT_TRUE(remote.address().is_loopback());
                    EXPECT_NE(local.port(), remote.port());
                    return answer;
                }};
    }
};

// The first source that names the agent's own user for a connection of its own is used; what the
// start says depends on those that could not.
TEST(PeerCheck, TheFirstSourceThatNamesTheAgentsUserIsChosen) {
    const uid_t me = ::geteuid();
    const std::string denied =
        "cannot ask the kernel about sockets: " + test_support::system_error_text(EACCES);
    struct Case {
        const char* what;
        std::vector<FakeSource> sources;
        std::size_t chosen; // index of the source used, or sources.size() for none
        std::optional<std::string> warning;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"the first answers",
         {{"netlink", platform::SocketOwner{me, true}}, {"tables", Error{"x"}}},
         0,
         std::nullopt,
         std::nullopt},
        {"the first is denied",
         {{"netlink", Error{denied}}, {"tables", platform::SocketOwner{me, true}}},
         1,
         "Telling which user's program made each connection from tables, since netlink cannot "
         "tell it (" +
             denied + ")",
         std::nullopt},
        {"the first answers wrongly",
         {{"netlink", platform::SocketOwner{me + 1, true}},
          {"tables", platform::SocketOwner{me, true}}},
         1,
         fmt::format("Telling which user's program made each connection from tables, since "
                     "netlink cannot tell it (it names uid {} as the holder of a connection of "
                     "the agent's own, whose uid is {})",
                     me + 1, me),
         std::nullopt},
        {"none can tell",
         {{"netlink", Error{denied}}, {"tables", platform::SocketOwner{me, false}}},
         2,
         std::nullopt,
         "every request will be refused (403 Forbidden): nothing on this system tells which "
         "user's program made a connection, and the agent serves only its own user's programs "
         "and root's (netlink cannot tell it (" +
             denied +
             "); tables cannot tell it (it says "
             "that no program holds a connection of the agent's own))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<platform::SocketOwnerSource> sources;
        for (const FakeSource& fake : c.sources)
            sources.push_back(fake.source());
        const PeerCheck check = choose_peer_check(std::move(sources));
        EXPECT_EQ(c.warning, check.warning);
        EXPECT_EQ(c.error, check.error);
        // Each source up to the chosen one was tried once, the rest not at all.
        for (std::size_t i = 0; i < c.sources.size(); ++i)
            EXPECT_EQ(i <= c.chosen ? 1 : 0, *c.sources[i].asked) << c.sources[i].name;

        // The lookup asks the chosen source alone; with none, every connection is refused.
        const Result<platform::SocketOwner> owner = check.lookup(peer, agent);
        if (c.chosen < c.sources.size()) {
            ASSERT_TRUE(owner.ok());
            EXPECT_EQ(2, *c.sources[c.chosen].asked);
        } else {
            ASSERT_FALSE(owner.ok());
            EXPECT_EQ("nothing on this system tells it, as the agent found at start",
                      owner.error().text);
        }
    }
}

TEST(PeerCheck, ThisSystemsBestSourceTellsWithoutAWord) {
    auto sources = platform::socket_owner_sources();
    if (sources.empty())
        GTEST_SKIP() << "this system tells no socket's owner";
    const PeerCheck check = choose_peer_check(std::move(sources));
    EXPECT_EQ(std::nullopt, check.warning);
    EXPECT_EQ(std::nullopt, check.error);
}

} // namespace
} // namespace ostrel::agent
