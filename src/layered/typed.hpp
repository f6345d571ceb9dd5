#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "layered/value.hpp"

/// Reading a value as the type a setting needs, with failure texts that say what was wrong.
namespace ostrel::layered {

/// A value found for a key: none when the key is missing. `key` and `origin` (the layer that
/// supplied it, possibly empty) name it in failure texts.
struct Found {
    const Value* value = nullptr;
    std::string_view key;
    std::string_view origin;
};

/// Reads `found` as a `T`: std::string (text), bool, std::vector<std::string> (a list of texts),
/// or std::optional of one of these (missing or null gives none). Failure texts name the key, the
/// kind expected, the value found and its layer, as in "log_level: expected text, found the number
/// 7 (TOML file /x/App.toml)"; a missing key that is not optional gives "<key>: missing".
template <class T>
Result<T> read(const Found& found);

/// A whole number from `min` to `max`.
Result<std::int64_t> read_whole_number(const Found& found, std::int64_t min, std::int64_t max);

/// A text, or `false` for no text.
Result<std::optional<std::string>> read_text_or_false(const Found& found);

} // namespace ostrel::layered
