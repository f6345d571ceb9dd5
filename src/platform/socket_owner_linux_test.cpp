#include "platform/socket_owner_linux.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/socket_table_linux.hpp"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto limit = 1000ms;

// A listener and one connection to it, all in this process.
struct Loopback {
    explicit Loopback(const char* address = "127.0.0.1")
        : listener(context, tcp::endpoint(asio::ip::make_address(address), 0))
        , client(context) {
        client.connect(listener.local_endpoint());
        server = listener.accept();
    }
    asio::io_context context;
    tcp::acceptor listener;
    tcp::socket client;
    tcp::socket server{context};
};

// Every way this system has is asked the same questions about the same sockets.
TEST(SocketOwner, EachSourceNamesTheOwnerOfEachEnd) {
    const auto sources = socket_owner_sources();
    ASSERT_EQ(2u, sources.size());
    Loopback link;
    for (const SocketOwnerSource& source : sources) {
        SCOPED_TRACE(source.name);
        const auto client =
            source.lookup(link.client.local_endpoint(), link.client.remote_endpoint(), limit);
        ASSERT_TRUE(client.ok()) << client.error().text;
        EXPECT_EQ(::geteuid(), client->user);
        EXPECT_TRUE(client->held);
        const auto server =
            source.lookup(link.server.local_endpoint(), link.server.remote_endpoint(), limit);
        ASSERT_TRUE(server.ok()) << server.error().text;
        EXPECT_EQ(::geteuid(), server->user);
        // The listener, as a connection to its address would reach it.
        const auto listener =
            source.lookup(link.listener.local_endpoint(), tcp::endpoint(tcp::v4(), 0), limit);
        ASSERT_TRUE(listener.ok()) << listener.error().text;
        EXPECT_EQ(::geteuid(), listener->user);
        EXPECT_TRUE(listener->held);
    }
}

TEST(SocketOwner, NoSuchConnectionIsAFailure) {
    Loopback link;
    const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 1);
    for (const SocketOwnerSource& source : socket_owner_sources()) {
        SCOPED_TRACE(source.name);
        const auto none = source.lookup(nowhere, link.listener.local_endpoint(), limit);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ("no such connection", none.error().text);
    }
}

// A peer that has closed its end names no program any more: the kernel reports uid 0 for what is
// left of it, which must not read as root's.
TEST(SocketOwner, AClosedPeerIsNotHeld) {
    Loopback link;
    const tcp::endpoint local = link.client.local_endpoint();
    const tcp::endpoint remote = link.client.remote_endpoint();
    link.client.close();
    ::usleep(20 * 1000);
    for (const SocketOwnerSource& source : socket_owner_sources()) {
        SCOPED_TRACE(source.name);
        const auto owner = source.lookup(local, remote, limit);
        if (owner) // still there, lingering
            EXPECT_FALSE(owner->held);
        else
            EXPECT_EQ("no such connection", owner.error().text);
    }
}

TEST(SocketOwner, IPv6AndMappedAddresses) {
    asio::io_context context;
    tcp::acceptor listener(context);
    boost::system::error_code error;
    listener.open(tcp::v6(), error);
    if (!error)
        listener.set_option(asio::ip::v6_only(false), error);
    if (!error)
        listener.bind(tcp::endpoint(tcp::v6(), 0), error);
    if (!error)
        listener.listen(8, error);
    if (error)
        GTEST_SKIP() << "no IPv6 here: " << error.message();
    tcp::socket client(context);
    client.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()));
    tcp::socket server = listener.accept();
    // The server's side of an IPv4 connection to a dual-stack listener: mapped addresses.
    ASSERT_TRUE(server.remote_endpoint().address().to_v6().is_v4_mapped());
    tcp::socket v6_client(context);
    v6_client.connect(
        tcp::endpoint(asio::ip::make_address("::1"), listener.local_endpoint().port()), error);
    for (const SocketOwnerSource& source : socket_owner_sources()) {
        SCOPED_TRACE(source.name);
        const auto peer = source.lookup(server.remote_endpoint(), server.local_endpoint(), limit);
        ASSERT_TRUE(peer.ok()) << peer.error().text;
        EXPECT_EQ(::geteuid(), peer->user);
        EXPECT_TRUE(peer->held);
        if (error)
            continue; // no ::1 here
        const auto v6_peer =
            source.lookup(v6_client.local_endpoint(), v6_client.remote_endpoint(), limit);
        ASSERT_TRUE(v6_peer.ok()) << v6_peer.error().text;
        EXPECT_EQ(::geteuid(), v6_peer->user);
        EXPECT_TRUE(v6_peer->held);
    }
}

TEST(SocketOwner, AnotherUsersConnectionNamesThatUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
    asio::io_context context;
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    int connected[2]; // the child's word: connected
    int done[2];      // the parent's word: done looking
    ASSERT_EQ(0, ::pipe(connected));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(connected[0]);
        ::close(done[1]);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(2);
        (void)!::write(connected[1], "x", 1);
        char byte;
        (void)!::read(done[0], &byte, 1); // until the parent closes its end
        ::_exit(0);
    }
    ::close(connected[1]);
    ::close(done[0]);
    // A child that failed closes its end unsaid: the read ends, it never hangs.
    pollfd said{connected[0], POLLIN, 0};
    char byte = 0;
    const bool ready = ::poll(&said, 1, 10000) == 1 && ::read(connected[0], &byte, 1) == 1;
    std::vector<Result<SocketOwner>> peers;
    if (ready) {
        tcp::socket server = listener.accept();
        for (const SocketOwnerSource& source : socket_owner_sources())
            peers.push_back(
                source.lookup(server.remote_endpoint(), server.local_endpoint(), limit));
    }
    ::close(done[1]);
    ::close(connected[0]);
    if (!ready)
        ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_EQ(2u, peers.size()) << "the other user's program did not connect (child status "
                                << status << ")";
    for (const Result<SocketOwner>& peer : peers) {
        ASSERT_TRUE(peer.ok()) << peer.error().text;
        EXPECT_EQ(65534u, peer->user);
        EXPECT_TRUE(peer->held);
    }
}

// -- the answer, whatever the bytes ----------------------------------------------------------

std::vector<std::byte> message(std::uint16_t type, std::uint32_t sequence, const void* payload,
                               std::size_t size, std::size_t declared = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(declared ? declared : sizeof header + size);
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::vector<std::byte> bytes(NLMSG_ALIGN(sizeof header + size));
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, payload, size);
    return bytes;
}

std::vector<std::byte> socket_answer(std::uint32_t sequence, std::uint32_t uid,
                                     std::uint32_t inode) {
    inet_diag_msg socket{};
    socket.idiag_family = AF_INET;
    socket.idiag_uid = uid;
    socket.idiag_inode = inode;
    return message(SOCK_DIAG_BY_FAMILY, sequence, &socket, sizeof socket);
}

// `code` as the kernel sends it: -errno, or 0 for an acknowledgement.
std::vector<std::byte> error_answer(std::uint32_t sequence, int code) {
    nlmsgerr body{};
    body.error = code;
    return message(NLMSG_ERROR, sequence, &body, sizeof body);
}

std::vector<std::byte> joined(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SockDiagAnswer, ReadsTheOwnerOrSaysWhyNot) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        std::string error; // empty: the owner below
        uid_t user = 0;
        bool held = false;
    };
    const auto good = socket_answer(7, 1000, 42);
    std::vector<std::byte> short_payload = good;
    short_payload.resize(sizeof(nlmsghdr) + 8);
    const Case cases[] = {
        {"a socket", good, "", 1000, true},
        {"no program holds it", socket_answer(7, 0, 0), "", 0, false},
        {"an older answer first", joined(socket_answer(6, 1, 1), good), "", 1000, true},
        {"no such socket", error_answer(7, -ENOENT), "no such connection"},
        {"another error", error_answer(7, -EPERM), test_support::system_error_text(EPERM)},
        {"an acknowledgement", error_answer(7, 0), "held no socket"},
        {"a code that cannot be negated", error_answer(7, INT_MIN), "held no socket"},
        {"a code past the error numbers", error_answer(7, -5000), "held no socket"},
        {"a positive code", error_answer(7, EPERM), "held no socket"},
        {"nothing", {}, "held no socket"},
        {"half a header", std::vector<std::byte>(8), "held no socket"},
        {"only other numbers", socket_answer(8, 1000, 42), "held no socket"},
        {"the end", message(NLMSG_DONE, 7, "", 0), "held no socket"},
        {"a length past the end", message(SOCK_DIAG_BY_FAMILY, 7, "", 0, 4096), "cut short"},
        {"a length shorter than a header", message(SOCK_DIAG_BY_FAMILY, 7, "", 0, 4), "cut short"},
        {"a socket answer cut short", message(SOCK_DIAG_BY_FAMILY, 7, "abcd", 4), "cut short"},
        {"an error cut short", message(NLMSG_ERROR, 7, "ab", 2), "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto owner = sock_diag::read_answer(c.bytes, 7);
        if (c.error.empty()) {
            ASSERT_TRUE(owner.ok()) << owner.error().text;
            EXPECT_EQ(c.user, owner->user);
            EXPECT_EQ(c.held, owner->held);
        } else {
            ASSERT_FALSE(owner.ok());
            EXPECT_THAT(owner.error().text, HasSubstr(c.error));
        }
    }
}

TEST(SockDiagAnswer, AnswersOnlyItsOwnRequest) {
    const auto mine = socket_answer(7, 1000, 42);
    const auto earlier = socket_answer(6, 1000, 42);
    EXPECT_TRUE(sock_diag::answers(mine, 7));
    EXPECT_TRUE(sock_diag::answers(error_answer(7, -ENOENT), 7));
    EXPECT_TRUE(sock_diag::answers(joined(earlier, mine), 7));
    EXPECT_FALSE(sock_diag::answers(earlier, 7));
    EXPECT_FALSE(sock_diag::answers({}, 7));
    EXPECT_FALSE(sock_diag::answers(std::vector<std::byte>(8), 7));
    // A length that runs past the end hides whatever might follow it.
    EXPECT_FALSE(sock_diag::answers(joined(message(SOCK_DIAG_BY_FAMILY, 6, "", 0, 4096), mine), 7));
}

// Once a source has answered, it needs no descriptor of its own for a lookup; and a late answer
// to a lookup that gave up waiting does not answer the next one.
TEST(SocketOwner, LookupsAfterTheFirstNeedNoFreeDescriptor) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    const auto sources = socket_owner_sources();
    for (const SocketOwnerSource& source : sources)
        ASSERT_TRUE(source.lookup(server.remote_endpoint(), server.local_endpoint(), limit).ok());

    // Every descriptor taken, under a low limit so that taking them is quick.
    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> taken;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        taken.push_back(fd);
    const int why = errno;
    std::vector<Result<SocketOwner>> owners;
    for (const SocketOwnerSource& source : sources)
        owners.push_back(source.lookup(server.remote_endpoint(), server.local_endpoint(), limit));
    for (const int fd : taken)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &before));
    ASSERT_EQ(EMFILE, why);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        ASSERT_TRUE(owners[i].ok()) << owners[i].error().text;
        EXPECT_EQ(::geteuid(), owners[i]->user);
        EXPECT_TRUE(owners[i]->held);
    }
}

// -- the socket tables, whatever their lines ---------------------------------------------------

TEST(SocketTable, WritesEndpointsAsTheKernelDoes) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the texts below are a little-endian machine's";
    struct Case {
        const char* address;
        std::uint16_t port;
        std::string text;
    };
    const Case cases[] = {
        {"127.0.0.1", 42470, "0100007F:A5E6"},
        {"0.0.0.0", 0, "00000000:0000"},
        {"10.1.2.3", 65535, "0302010A:FFFF"},
        {"::1", 42950, "00000000000000000000000001000000:A7C6"},
        {"::ffff:127.0.0.1", 1, "0000000000000000FFFF00000100007F:0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.text, socket_table::endpoint_text(asio::ip::make_address(c.address), c.port));
    }
}

TEST(SocketTable, ReadsTheOwnerOnlyFromAWellFormedLineOfThatSocket) {
    const std::string local = "0100007F:C738";
    const std::string remote = "0100007F:A7C6";
    // A line as the kernel writes it, with the uid and the inode in place.
    const auto line = [&](std::string_view uid, std::string_view inode) {
        return fmt::format("   5: {} {} 01 00000000:00000000 00:00000000 00000000  {:>5}        0 "
                           "{} 1 0000000000000000 20 4 30 10 -1",
                           local, remote, uid, inode);
    };
    struct Case {
        const char* what;
        std::string line;
        std::optional<SocketOwner> owner;
    };
    const Case cases[] = {
        {"a socket", line("1000", "48213"), SocketOwner{1000, true}},
        {"what is left of a closed one", line("0", "0"), SocketOwner{0, false}},
        {"the highest uid", line("4294967295", "1"), SocketOwner{4294967295u, true}},
        {"the heading",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         std::nullopt},
        {"another socket",
         "   6: 0100007F:A7C6 0100007F:C738 01 00000000:00000000 00:00000000 00000000     0 0 "
         "4821 1",
         std::nullopt},
        {"the addresses in lower case", line("1000", "1").replace(6, 13, "0100007f:c738"),
         std::nullopt},
        {"a uid that is no number", line("10x0", "1"), std::nullopt},
        {"a negative uid", line("-1", "1"), std::nullopt},
        {"a uid past 32 bits", line("4294967296", "1"), std::nullopt},
        {"an inode that is no number", line("1000", "inode"), std::nullopt},
        {"cut before the inode",
         fmt::format("   5: {} {} 01 00000000:00000000 00:00000000 00000000  1000        0", local,
                     remote),
         std::nullopt},
        {"nothing", "", std::nullopt},
        {"spaces", std::string(200, ' '), std::nullopt},
        {"a NUL in the addresses", line("1000", "1").replace(8, 1, std::string(1, '\0')),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto owner = socket_table::owner_on_line(c.line, local, remote);
        ASSERT_EQ(c.owner.has_value(), owner.has_value());
        if (owner) {
            EXPECT_EQ(c.owner->user, owner->user);
            EXPECT_EQ(c.owner->held, owner->held);
        }
    }
}

TEST(SockDiagRequest, AsksForOneTcpSocketByItsAddresses) {
    const tcp::endpoint peer(asio::ip::make_address("127.0.0.2"), 40000);
    const tcp::endpoint agent(asio::ip::make_address("127.0.0.1"), 42950);
    const auto bytes = sock_diag::request(peer, agent, 9);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } sent{};
    ASSERT_EQ(sizeof sent, bytes->size());
    std::memcpy(&sent, bytes->data(), sizeof sent);
    EXPECT_EQ(sizeof sent, sent.header.nlmsg_len);
    EXPECT_EQ(SOCK_DIAG_BY_FAMILY, sent.header.nlmsg_type);
    EXPECT_EQ(NLM_F_REQUEST, sent.header.nlmsg_flags);
    EXPECT_EQ(9u, sent.header.nlmsg_seq);
    EXPECT_EQ(AF_INET, sent.body.sdiag_family);
    EXPECT_EQ(IPPROTO_TCP, sent.body.sdiag_protocol);
    EXPECT_EQ(40000, ntohs(sent.body.id.idiag_sport));
    EXPECT_EQ(42950, ntohs(sent.body.id.idiag_dport));
    EXPECT_EQ(htonl(0x7f000002), sent.body.id.idiag_src[0]);
    EXPECT_EQ(htonl(0x7f000001), sent.body.id.idiag_dst[0]);

    // Mapped addresses are asked for as IPv4; two kinds at once cannot be one connection.
    const tcp::endpoint mapped(asio::ip::make_address("::ffff:127.0.0.2"), 40000);
    const auto unmapped = sock_diag::request(mapped, agent, 9);
    ASSERT_TRUE(unmapped.ok());
    EXPECT_EQ(*bytes, *unmapped);
    const tcp::endpoint v6(asio::ip::make_address("::1"), 42950);
    EXPECT_FALSE(sock_diag::request(peer, v6, 9).ok());
}

} // namespace
} // namespace ostrel::platform
