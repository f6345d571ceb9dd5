#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/storage_ptr.hpp>

#include "base/result.hpp"
#include "layered/value.hpp"

/// The file layers: finding a settings file upwards from a folder, and reading TOML and JSON
/// documents into the value tree.
namespace ostrel::layered {

/// Settings files larger than this are refused without being read whole.
inline constexpr std::size_t max_settings_file_bytes = 1024 * 1024;

/// The first regular file (after following links) at `start_dir / relative`, then in each parent
/// of `start_dir` up to and including the root. An absolute `relative` is tested alone. The test is
/// only a search: whoever opens the file must still check what it opened.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start_dir,
                                                  const std::filesystem::path& relative);

/// Parses a TOML document whose top level becomes the table; `source` names it in failure texts.
/// A date or time becomes `date_or_time` of its TOML text.
Result<Table> parse_toml(std::string_view text, std::string_view source);

/// Reads a TOML file (a regular file of at most `max_settings_file_bytes`, opened without
/// blocking) with `parse_toml`.
Result<Table> read_toml_file(const std::filesystem::path& file);

/// Parses a JSON document (UTF-8, RFC 8259) whose top level must be an object; `what` names it
/// in failure texts ("JSON file /x"). The table's memory comes from `storage` (default: the heap).
Result<Table> parse_json_object(std::string_view text, std::string_view what,
                                boost::json::storage_ptr storage = {});

} // namespace ostrel::layered
