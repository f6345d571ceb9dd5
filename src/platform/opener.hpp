#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace ostrel::platform {

/// The program that hands a URL to the user's default handler on this platform: macOS
/// /usr/bin/open, Linux xdg-open (looked up on PATH).
const char* system_opener_program();

/// Runs `opener` (normally `system_opener_program()`; looked up on PATH when it holds no "/") with
/// `url` as its only argument, when the URL begins with `prefix` (the scheme and "://").
/// Failure texts:
///   "shell error: failed to open: Scoped command argument at position 0 was found, but failed
///    regex validation ^<prefix>" (nothing started),
///   "shell error: failed to open: Scoped shell IO error: <system text>" (start failure), and
///   "shell error: failed to open: Scoped shell IO error: Launcher failed with exit status: N"
///   (or "... with signal: N").
/// The texts are taken by value: the coroutine starts only when awaited.
boost::asio::awaitable<Result<void>> open_url(std::string prefix, std::string url,
                                              std::string opener);

} // namespace ostrel::platform
