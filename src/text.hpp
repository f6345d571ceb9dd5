#pragma once

#include <string>
#include <string_view>

namespace ostrel {

/// "<system text> (os error N)" for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

/// `text` between double quotes with quotes, backslashes and control characters escaped, so that
/// it reads unambiguously on one line.
std::string debug_quoted(std::string_view text);

} // namespace ostrel
