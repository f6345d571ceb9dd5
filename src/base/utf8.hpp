#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
namespace ostrel::utf8 {

/// Offset of the first byte that does not begin a well-formed sequence, if any.
std::optional<std::size_t> invalid_offset(std::string_view text);

inline bool is_valid(std::string_view text) {
    return !invalid_offset(text);
}

/// `text` with each maximal invalid subpart replaced by one U+FFFD.
std::string repaired(std::string_view text);

} // namespace ostrel::utf8
