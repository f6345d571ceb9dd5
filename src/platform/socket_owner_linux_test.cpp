#include "platform/socket_owner_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"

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

TEST(SocketOwner, TheKernelNamesTheOwnerOfEachEnd) {
    ASSERT_TRUE(can_tell_socket_owners());
    Loopback link;
    const auto client =
        tcp_socket_owner(link.client.local_endpoint(), link.client.remote_endpoint(), limit);
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ(::geteuid(), client->user);
    EXPECT_TRUE(client->held);
    const auto server =
        tcp_socket_owner(link.server.local_endpoint(), link.server.remote_endpoint(), limit);
    ASSERT_TRUE(server.ok()) << server.error().text;
    EXPECT_EQ(::geteuid(), server->user);
    // The listener, as a connection to its address would reach it.
    const auto listener =
        tcp_socket_owner(link.listener.local_endpoint(), tcp::endpoint(tcp::v4(), 0), limit);
    ASSERT_TRUE(listener.ok()) << listener.error().text;
    EXPECT_EQ(::geteuid(), listener->user);
    EXPECT_TRUE(listener->held);
}

TEST(SocketOwner, NoSuchConnectionIsAFailure) {
    Loopback link;
    const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 1);
    const auto none = tcp_socket_owner(nowhere, link.listener.local_endpoint(), limit);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ("no such connection", none.error().text);
}

// A peer that has closed its end names no program any more: the kernel reports uid 0 for what is
// left of it, which must not read as root's.
TEST(SocketOwner, AClosedPeerIsNotHeld) {
    Loopback link;
    const tcp::endpoint local = link.client.local_endpoint();
    const tcp::endpoint remote = link.client.remote_endpoint();
    link.client.close();
    ::usleep(20 * 1000);
    const auto owner = tcp_socket_owner(local, remote, limit);
    if (owner) // still there, lingering
        EXPECT_FALSE(owner->held);
    else
        EXPECT_EQ("no such connection", owner.error().text);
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
    const auto peer = tcp_socket_owner(server.remote_endpoint(), server.local_endpoint(), limit);
    ASSERT_TRUE(peer.ok()) << peer.error().text;
    EXPECT_EQ(::geteuid(), peer->user);
    EXPECT_TRUE(peer->held);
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
    Result<SocketOwner> peer = Error{"the other user's program did not connect"};
    if (ready) {
        tcp::socket server = listener.accept();
        peer = tcp_socket_owner(server.remote_endpoint(), server.local_endpoint(), limit);
    }
    ::close(done[1]);
    ::close(connected[0]);
    if (!ready)
        ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(peer.ok()) << peer.error().text << " (child status " << status << ")";
    EXPECT_EQ(65534u, peer->user);
    EXPECT_TRUE(peer->held);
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

// A late answer to a lookup that gave up waiting does not answer the next one, and a lookup needs
// no descriptor of its own once the channel is open.
TEST(SocketOwner, LookupsShareOneChannelThatNeedsNoFreeDescriptor) {
    platform::open_socket_owner_channel();
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();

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
    const auto owner = platform::tcp_socket_owner(server.remote_endpoint(), server.local_endpoint(),
                                                  std::chrono::milliseconds(1000));
    for (const int fd : taken)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &before));
    ASSERT_EQ(EMFILE, why);
    ASSERT_TRUE(owner.ok()) << owner.error().text;
    EXPECT_EQ(::geteuid(), owner->user);
    EXPECT_TRUE(owner->held);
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
