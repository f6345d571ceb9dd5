#include "platform/process.hpp"

#include <cerrno>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "platform/process_platform.hpp"

#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform::detail {
namespace {

namespace asio = boost::asio;

// Blocks only for a child that has already ended or was just killed.
Result<ChildEnd> reap(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return Error{os_error_text(errno)};
    if (WIFEXITED(status))
        return ChildEnd{WEXITSTATUS(status), std::nullopt};
    return ChildEnd{std::nullopt, WTERMSIG(status)};
}

Result<ChildEnd> kill_and_reap(pid_t pid, int error_number) {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return Error{os_error_text(error_number)};
}

} // namespace

int close_other_descriptors(posix_spawn_file_actions_t&, posix_spawnattr_t& attributes) {
    short flags = 0;
    if (int error = posix_spawnattr_getflags(&attributes, &flags); error != 0)
        return error;
    return posix_spawnattr_setflags(&attributes,
                                    static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

boost::asio::awaitable<Result<ChildEnd>> wait_for_child(pid_t pid) {
    int queue = ::kqueue();
    if (queue < 0)
        co_return kill_and_reap(pid, errno);
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, queue);
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
        // ESRCH: the child has already ended and only waits to be reaped.
        if (errno == ESRCH)
            co_return reap(pid);
        co_return kill_and_reap(pid, errno);
    }
    // The kqueue turns readable when the exit event is queued.
    auto [error] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return kill_and_reap(pid, error.value());
    co_return reap(pid);
}

} // namespace ostrel::platform::detail
