#include "platform/opener.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace ostrel::platform {
namespace {

constexpr std::string_view failure_prefix = "shell error: failed to open: ";

Error io_failure(std::string_view reason) {
    return Error{std::string(failure_prefix) + "Scoped shell IO error: " + std::string(reason)};
}

} // namespace

boost::asio::awaitable<Result<void>> open_url(std::string prefix, std::string url,
                                              std::string opener) {
    // Said as the pattern it amounts to: the URLs that begin with the prefix.
    if (!url.starts_with(prefix))
        co_return Error{std::string(failure_prefix) +
                        "Scoped command argument at position 0 was found, but failed regex "
                        "validation ^" +
                        prefix};

    // Built outside the co_await: g++ 12 miscompiles a braced list inside it.
    std::vector<std::string> arguments{std::move(url)};
    Result<ProcessOutcome> outcome =
        co_await run_program(std::move(opener), std::move(arguments), false);
    if (!outcome)
        co_return io_failure(outcome.error().text);
    if (outcome->signal)
        co_return io_failure("Launcher failed with signal: " + std::to_string(*outcome->signal));
    if (!outcome->success())
        co_return io_failure("Launcher failed with exit status: " +
                             std::to_string(outcome->exit_code.value_or(-1)));
    co_return Result<void>{};
}

} // namespace ostrel::platform
