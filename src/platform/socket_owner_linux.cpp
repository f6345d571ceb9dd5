#include "platform/socket_owner_linux.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "base/text.hpp"
#include "platform/socket_table_linux.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ostrel::platform {
namespace sock_diag {
namespace {

namespace ip = boost::asio::ip;

// Error numbers are below this (the kernel's own bound on them).
constexpr int max_error_number = 4096;

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The address as the kernel keeps it: IPv4-mapped IPv6 addresses as IPv4.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// `address` into the sockid's four 32-bit words, in network order.
void put_address(const ip::address& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace

Result<std::string> request(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote,
                            std::uint32_t sequence) {
    const ip::address local_address = unmapped(local.address());
    const ip::address remote_address =
        remote.address().is_unspecified() ? ip::address() : unmapped(remote.address());
    const bool v4 = local_address.is_v4();
    if (!remote.address().is_unspecified() && remote_address.is_v4() != v4)
        return Error{"the connection's two addresses are of different kinds"};
    Request message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    message.body.sdiag_protocol = IPPROTO_TCP;
    message.body.idiag_states = ~0u;
    message.body.id.idiag_sport = htons(local.port());
    message.body.id.idiag_dport = htons(remote.port());
    put_address(local_address, message.body.id.idiag_src);
    if (remote.address().is_unspecified())
        std::memset(message.body.id.idiag_dst, 0, sizeof message.body.id.idiag_dst);
    else
        put_address(remote_address, message.body.id.idiag_dst);
    message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

Result<SocketOwner> read_answer(std::span<const std::byte> bytes, std::uint32_t sequence) {
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(nlmsghdr)) {
        const auto header = read_at<nlmsghdr>(bytes, offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - offset)
            return Error{"the kernel's answer is cut short"};
        const std::span<const std::byte> payload =
            bytes.subspan(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_ERROR) {
                if (payload.size() < sizeof(nlmsgerr))
                    return Error{"the kernel's error answer is cut short"};
                // The kernel sends an error as -errno and an acknowledgement as 0; any other
                // value (say INT_MIN, which cannot be negated) is no error number.
                const int code = read_at<nlmsgerr>(payload, 0).error;
                if (code == -ENOENT)
                    return Error{"no such connection"};
                if (code < 0 && code > -max_error_number)
                    return Error{os_error_text(-code)};
                return Error{"the kernel's answer held no socket"};
            }
            if (header.nlmsg_type == NLMSG_DONE)
                break;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (payload.size() < sizeof(inet_diag_msg))
                    return Error{"the kernel's socket answer is cut short"};
                const auto socket = read_at<inet_diag_msg>(payload, 0);
                return SocketOwner{static_cast<uid_t>(socket.idiag_uid), socket.idiag_inode != 0};
            }
        }
        // Messages are padded to four bytes.
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > bytes.size())
            break;
    }
    return Error{"the kernel's answer held no socket"};
}

bool answers(std::span<const std::byte> datagram, std::uint32_t sequence) {
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        if (header.nlmsg_seq == sequence)
            return true;
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset)
            return false;
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > datagram.size())
            return false;
    }
    return false;
}

} // namespace sock_diag

namespace {

// Numbers the requests of this process, so that an answer is known by its request.
std::atomic<std::uint32_t> next_sequence{1};

// One netlink socket for every lookup, kept open: a lookup then needs no descriptor of its own,
// which matters most when connections have taken all the others. One lookup at a time uses it.
struct KernelChannel {
    std::mutex mutex;
    file::Descriptor fd;
};

KernelChannel& kernel_channel() {
    static KernelChannel channel;
    return channel;
}

// Opens the channel if it is not open; with the channel's mutex held.
Result<void> open_locked(KernelChannel& channel) {
    if (channel.fd)
        return {};
    channel.fd = file::Descriptor(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!channel.fd)
        return Error{"cannot ask the kernel about sockets: " + os_error_text(errno)};
    return {};
}

} // namespace

Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote,
                                     std::chrono::milliseconds limit) {
    const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
    const Result<std::string> message = sock_diag::request(local, remote, sequence);
    if (!message)
        return message.error();
    KernelChannel& channel = kernel_channel();
    const std::lock_guard lock(channel.mutex);
    if (const Result<void> opened = open_locked(channel); !opened)
        return opened.error();
    const int fd = channel.fd.get();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message->data(), message->size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return Error{"cannot ask the kernel about sockets: " + os_error_text(errno)};

    // The kernel answers at once, while the request is sent; the wait is only a bound. An answer
    // to an earlier request that gave up waiting may still come first: it is passed over.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(nlmsghdr) std::byte buffer[8192];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t sender_size = sizeof sender;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (got >= 0) {
            if (sender.nl_pid != 0) // only the kernel's answers count
                continue;
            const std::span<const std::byte> datagram(
                buffer, std::min(static_cast<std::size_t>(got), sizeof buffer));
            if (!sock_diag::answers(datagram, sequence))
                continue;
            if (static_cast<std::size_t>(got) > sizeof buffer)
                return Error{"the kernel's answer about the socket is too large"};
            return sock_diag::read_answer(datagram, sequence);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Error{"no answer from the kernel about the socket: " + os_error_text(errno)};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) == 0)
            return Error{"no answer from the kernel about the socket in time"};
    }
}

std::vector<SocketOwnerSource> socket_owner_sources() {
    return {
        {"the kernel's socket diagnostics (NETLINK_SOCK_DIAG)", &tcp_socket_owner},
        {"the socket tables /proc/net/tcp and /proc/net/tcp6", &socket_table::tcp_socket_owner}};
}

} // namespace ostrel::platform
