#pragma once

namespace ostrel::platform::detail {

/// The program that hands a URL to the user's default handler on this platform.
const char* system_opener_program();

} // namespace ostrel::platform::detail
