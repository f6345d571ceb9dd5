#include "platform/socket_table_linux.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform::socket_table {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* ipv4_table = "/proc/net/tcp";
constexpr const char* ipv6_table = "/proc/net/tcp6";

// A table's lines are about 150 bytes (IPv4) and 180 (IPv6); anything far longer is no socket's.
constexpr std::size_t max_line_size = 1024;
// How much of a table one read takes.
constexpr std::size_t read_size = 64 * 1024;

// The address as the kernel keeps it: IPv4-mapped IPv6 addresses as IPv4.
ip::address kernel_form(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

template <class Number>
std::optional<Number> field_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The two tables, each opened by its first lookup and kept: later lookups need no descriptor of
// their own when connections have taken them all. One lookup at a time reads them.
struct TableFiles {
    std::mutex mutex;
    file::Descriptor ipv4;
    file::Descriptor ipv6;
    std::vector<char> buffer = std::vector<char>(read_size);
};

TableFiles& table_files() {
    static TableFiles files;
    return files;
}

// The socket's owner from the table open at `fd` (named `path`), read from its start; none when
// no line is the socket's. With the files' mutex held.
Result<std::optional<SocketOwner>> search_table(TableFiles& files, int fd, const char* path,
                                                std::string_view local, std::string_view remote,
                                                std::chrono::steady_clock::time_point deadline) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return Error{fmt::format("cannot read {}: {}", path, os_error_text(errno))};
    std::string partial; // a line that the last read cut
    bool overlong = false;
    for (;;) {
        const ssize_t got = ::read(fd, files.buffer.data(), files.buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error{fmt::format("cannot read {}: {}", path, os_error_text(errno))};
        if (got == 0)
            break;
        std::string_view data(files.buffer.data(), static_cast<std::size_t>(got));
        for (auto end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
            std::string_view line = data.substr(0, end);
            if (!partial.empty()) {
                partial.append(line);
                line = partial;
            }
            if (!overlong && line.size() <= max_line_size)
                if (const auto owner = owner_on_line(line, local, remote))
                    return std::optional(*owner);
            partial.clear();
            overlong = false;
            data.remove_prefix(end + 1);
        }
        if (partial.size() + data.size() > max_line_size)
            overlong = true;
        else
            partial.append(data);
        if (std::chrono::steady_clock::now() >= deadline)
            return Error{fmt::format("no answer from {} in time", path)};
    }
    if (!overlong && !partial.empty())
        if (const auto owner = owner_on_line(partial, local, remote))
            return std::optional(*owner);
    return std::optional<SocketOwner>();
}

// The table at `path`, opened into `fd` by the first lookup.
Result<int> opened_table(file::Descriptor& fd, const char* path) {
    if (!fd)
        fd = file::Descriptor(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return Error{fmt::format("cannot read {}: {}", path, os_error_text(errno))};
    return fd.get();
}

} // namespace

std::string endpoint_text(const ip::address& address, std::uint16_t port) {
    std::string text;
    const auto put_words = [&text](const auto& bytes) {
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            text += fmt::format("{:08X}", word);
        }
    };
    if (address.is_v4())
        put_words(address.to_v4().to_bytes());
    else
        put_words(address.to_v6().to_bytes());
    return text + fmt::format(":{:04X}", port);
}

std::optional<SocketOwner> owner_on_line(std::string_view line, std::string_view local,
                                         std::string_view remote) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    // ...", separated by runs of spaces.
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < std::size(fields)) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        fields[count++] = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (count < std::size(fields) || fields[1] != local || fields[2] != remote)
        return std::nullopt;
    const auto uid = field_number<std::uint32_t>(fields[7]);
    const auto inode = field_number<std::uint64_t>(fields[9]);
    if (!uid || !inode)
        return std::nullopt;
    return SocketOwner{static_cast<uid_t>(*uid), *inode != 0};
}

Result<SocketOwner> tcp_socket_owner(const ip::tcp::endpoint& local,
                                     const ip::tcp::endpoint& remote,
                                     std::chrono::milliseconds limit) {
    const ip::address local_address = kernel_form(local.address());
    const bool v4 = local_address.is_v4();
    const ip::address remote_address =
        remote.address().is_unspecified()
            ? (v4 ? ip::address(ip::address_v4()) : ip::address(ip::address_v6()))
            : kernel_form(remote.address());
    if (remote_address.is_v4() != v4)
        return Error{"the connection's two addresses are of different kinds"};
    const auto deadline = std::chrono::steady_clock::now() + limit;

    TableFiles& files = table_files();
    const std::lock_guard lock(files.mutex);
    if (v4) {
        const Result<int> fd = opened_table(files.ipv4, ipv4_table);
        if (!fd)
            return fd.error();
        const auto found =
            search_table(files, *fd, ipv4_table, endpoint_text(local_address, local.port()),
                         endpoint_text(remote_address, remote.port()), deadline);
        if (!found)
            return found.error();
        if (*found)
            return **found;
    }
    // An IPv6 socket, or one connected to an IPv4 address as a mapped one. Where IPv6 is off
    // there is no such table, and no such socket either.
    const Result<int> fd = opened_table(files.ipv6, ipv6_table);
    if (!fd && v4)
        return Error{"no such connection"};
    if (!fd)
        return fd.error();
    const auto as_ipv6 = [v4](const ip::address& address) {
        if (!v4)
            return address;
        // A listener's remote address is all zeros in either form.
        if (address.is_unspecified())
            return ip::address(ip::address_v6());
        return ip::address(ip::make_address_v6(ip::v4_mapped, address.to_v4()));
    };
    const auto found =
        search_table(files, *fd, ipv6_table, endpoint_text(as_ipv6(local_address), local.port()),
                     endpoint_text(as_ipv6(remote_address), remote.port()), deadline);
    if (!found)
        return found.error();
    if (*found)
        return **found;
    return Error{"no such connection"};
}

} // namespace ostrel::platform::socket_table
