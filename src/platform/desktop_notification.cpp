#include "platform/desktop_notification.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/apple_script.hpp"
#include "platform/process.hpp"

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;

// The body of a notification is markup to most notification servers: text from outside must
// not become a tag or an entity.
std::string markup_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The helper and a timer race; the first to end cancels the other, and a cancelled helper is
// killed and reaped (`run_program`).
asio::awaitable<Result<void>> run_with_limit(NotifierCommand command,
                                             std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, exception, outcome, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(
                executor,
                run_program(std::move(command.program), std::move(command.arguments), false),
                asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0)
        co_return Error{fmt::format("no answer within {} ms", limit.count())};
    if (exception)
        co_return Error{"the helper program could not be run"};
    if (!outcome)
        co_return outcome.error();
    if (!outcome->success())
        co_return Error{outcome->exit_code
                            ? fmt::format("it ended with exit status {}", *outcome->exit_code)
                            : fmt::format("it ended with signal {}", outcome->signal.value_or(0))};
    co_return Result<void>{};
}

} // namespace

NotifierCommand notify_send_command(std::string_view title, std::string_view message) {
    // "--" ends the options: a text that starts with "-" is still a text.
    return {
        "notify-send",
        {"--app-name=ostrel", "--", escape_controls(title), markup_text(escape_controls(message))}};
}

NotifierCommand apple_script_notification_command(std::string_view title,
                                                  std::string_view message) {
    return {"osascript",
            {"-e", "display notification " + apple_script_string(escape_controls(message)) +
                       " with title " + apple_script_string(escape_controls(title))}};
}

Result<void> show_desktop_notification(std::string_view title, std::string_view message,
                                       std::chrono::milliseconds limit) {
    asio::io_context io(1);
    std::optional<Result<void>> shown;
    asio::co_spawn(io, run_with_limit(desktop_notification_command(title, message), limit),
                   [&shown](const std::exception_ptr& exception, Result<void> result) {
                       shown = exception ? Result<void>(Error{"the notification failed"})
                                         : std::move(result);
                   });
    io.run();
    return shown.value_or(Error{"the notification did not finish"});
}

} // namespace ostrel::platform
