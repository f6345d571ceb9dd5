#include "platform/process.hpp"

#include <cerrno>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "platform/process_platform.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform::detail {
namespace {

namespace asio = boost::asio;

// Blocks only for a child that has already ended or was just killed.
Result<ChildEnd> reap(idtype_t id_type, id_t id) {
    siginfo_t info{};
    int status;
    do {
        status = ::waitid(id_type, id, &info, WEXITED);
    } while (status != 0 && errno == EINTR);
    if (status != 0)
        return Error{os_error_text(errno)};
    if (info.si_code == CLD_EXITED)
        return ChildEnd{info.si_status, std::nullopt};
    return ChildEnd{std::nullopt, info.si_status};
}

Result<ChildEnd> kill_and_reap(pid_t pid, int error_number) {
    ::kill(pid, SIGKILL);
    (void)reap(P_PID, static_cast<id_t>(pid));
    return Error{os_error_text(error_number)};
}

} // namespace

int close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

boost::asio::awaitable<Result<ChildEnd>> wait_for_child(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        co_return kill_and_reap(pid, errno);
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
    // A pidfd turns readable when the process ends.
    auto [error] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return kill_and_reap(pid, error.value());
    co_return reap(P_PIDFD, static_cast<id_t>(watch.native_handle()));
}

} // namespace ostrel::platform::detail
