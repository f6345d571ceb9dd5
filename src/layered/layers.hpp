#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "result.hpp"

/// Settings assembled from layers (defaults, files, environment) merged key by key, and read back
/// with strict types.
namespace ostrel::layered {

using Value = boost::json::value;
using Table = boost::json::object;

/// One source of values. `name` appears in error texts ("App Config Default Values",
/// "TOML file /home/u/App.toml", "environment variables OSTREL_*").
struct Layer {
    std::string name;
    Table values;
};

/// Merges `top` over `base`: a key of `top` replaces the same key of `base`, except that two tables
/// merge key by key in the same way; lists are replaced, not joined.
void merge_into(Table& base, const Table& top);

/// Settings files larger than this are refused without being read whole.
inline constexpr std::size_t max_settings_file_bytes = 1024 * 1024;

/// Whether `value` is a table to merge into or look up in. A TOML date or time is not one, although
/// it is held as a table (see `parse_toml`).
bool is_table(const Value& value);

/// How error texts name a value: "text \"x\"", "the number 7", "a list", "the date or time
/// 2024-01-01", ...
std::string describe(const Value& value);

/// The first regular file (after following links) at `start_dir / relative`, then in each parent
/// of `start_dir` up to and including the root. An absolute `relative` is tested alone. The test is
/// only a search: whoever opens the file must still check what it opened.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start_dir,
                                                  const std::filesystem::path& relative);

/// Parses a TOML document whose top level becomes the table; `source` names it in error texts. A
/// date or time keeps its TOML text but is no text to the typed reads of `Merged`: it is held as a
/// one-key table under a key that no TOML or JSON document can spell (it is not UTF-8), which
/// `Merged` reports as "the date or time 2024-01-01".
Result<Table> parse_toml(std::string_view text, std::string_view source);

/// Reads a TOML file (a regular file of at most `max_settings_file_bytes`, opened without
/// blocking) with `parse_toml`.
Result<Table> read_toml_file(const std::filesystem::path& file);

/// Parses a JSON document (UTF-8, RFC 8259) whose top level must be an object; `what` names it
/// in error texts ("JSON file /x").
Result<Table> parse_json_object(std::string_view text, std::string_view what);

/// Reads an environment variable's value as a typed value: true/false as booleans, numbers as
/// numbers, "text" as text, [a, b] as a list, {k = v} as a table, anything else (and the empty
/// value) as plain text.
Value parse_environment_value(std::string_view text);

/// The process environment as "NAME=VALUE" entries.
std::vector<std::string> process_environment();

/// One entry per variable whose name starts with `prefix` (ASCII case ignored): key = the rest of
/// the name, trimmed and lower-cased, "." nesting tables; entries with an empty key part are
/// skipped, as are the (lower-case) keys in `skip`.
Layer environment_layer(std::string_view prefix, std::span<const std::string> environment,
                        std::span<const std::string_view> skip = {});

/// Layers merged in the order added, remembering which layer last supplied each top-level key.
class Merged {
public:
    void add(const Layer& layer);
    const Table& values() const { return values_; }
    /// The name of the layer that last supplied top-level `key`, or empty text.
    std::string_view origin(std::string_view key) const;

    /// Typed reads of a key; `key` may be a dotted path into nested tables ("shutdown.grace").
    /// Failure texts name the key, the expected kind, the value found and its layer, as in
    /// "server_port: expected a whole number from 0 to 65535, found 70000 (environment variables
    /// OSTREL_*)". A missing key fails with "<key>: missing".
    Result<std::string> text(std::string_view key) const;
    /// Missing or null gives no value.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    /// A whole number from `min` to `max`.
    Result<std::int64_t> whole_number(std::string_view key, std::int64_t min,
                                      std::int64_t max) const;
    Result<bool> boolean(std::string_view key) const;
    /// A text, or `false` for no text.
    Result<std::optional<std::string>> text_or_false(std::string_view key) const;
    /// A list whose elements are all texts.
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    /// Missing or null gives no value; otherwise a list whose elements are all texts.
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

private:
    Table values_;
    std::map<std::string, std::string, std::less<>> origins_;
};

} // namespace ostrel::layered
