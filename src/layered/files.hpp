#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>

#include "base/file.hpp"
#include "base/result.hpp"
#include "layered/value.hpp"

#include <sys/types.h>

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

/// Whether a settings file with this owner and mode may steer an agent run by `user`: it belongs
/// to `user` or to root, and neither its group nor others may write it. Anyone else who can
/// write a file in a folder above the working directory could otherwise choose the agent's
/// address, its log or its port.
bool is_trusted_settings_file(uid_t owner, mode_t mode, uid_t user);

/// A settings file that the search found and passed over, since `is_trusted_settings_file` says
/// no: its owner and permission bits as its opened descriptor gave them.
struct PassedOver {
    std::filesystem::path path;
    uid_t owner = 0;
    mode_t mode = 0;
};

/// What a warning about a passed-over file says: the file, its owner and mode, why it is not
/// used and what to do, as "settings file /x/App.toml is not used: …". Holds the path and the
/// owner's name as they are: escape it for a record.
std::string passed_over_text(const PassedOver& file, uid_t user);

/// A settings file that the search found and opened, and that may be obeyed.
struct FoundFile {
    std::filesystem::path path;
    file::Descriptor fd;
};

struct SettingsSearch {
    std::optional<FoundFile> file;       ///< none: no file to obey
    std::vector<PassedOver> passed_over; ///< nearest first
};

/// `find_upwards` for a settings file that `user` will obey: each regular file found is opened
/// (without blocking) and judged on the opened descriptor by `is_trusted_settings_file`. Every
/// symbolic link on the way to it must belong to `user` or root, as lstat sees it: another
/// user's link is passed over (with its own path, owner and mode), whatever it points at. One
/// that fails is passed over and the search goes on upwards, so that a file or link another user
/// left in a folder above neither steers the agent nor hides the user's own file further up.
/// Fails only for a file that may be obeyed but cannot be read ("could not read TOML file …").
Result<SettingsSearch> find_settings_file(const std::filesystem::path& start_dir,
                                          const std::filesystem::path& relative, uid_t user);

/// `find_settings_file` from `start_dir` upwards, and, when that finds no file to obey, the same
/// judgement of `user_folder / relative`: the user's own settings folder (empty: none), where a
/// desktop user's settings live whatever folder the agent starts in. A file the search finds
/// still comes first, and a planted file the search passes over hides the user's own no more
/// than it hides one further up. An absolute `relative` is judged alone.
Result<SettingsSearch> find_settings_file(const std::filesystem::path& start_dir,
                                          const std::filesystem::path& relative, uid_t user,
                                          const std::filesystem::path& user_folder);

/// Parses a TOML document whose top level becomes the table; `source` names it in failure texts.
/// A date or time becomes `date_or_time` of its TOML text.
Result<Table> parse_toml(std::string_view text, std::string_view source);

/// Reads a TOML file (a regular file of at most `max_settings_file_bytes`, opened without
/// blocking) with `parse_toml`.
Result<Table> read_toml_file(const std::filesystem::path& file);

/// `read_toml_file` of a file that `find_settings_file` opened.
Result<Table> read_toml_file(const FoundFile& file);

/// Parses a JSON document (UTF-8, RFC 8259) whose top level must be an object; `what` names it
/// in failure texts ("JSON file /x"). The table's memory comes from `storage` (default: the heap).
Result<Table> parse_json_object(std::string_view text, std::string_view what,
                                boost::json::storage_ptr storage = {});

} // namespace ostrel::layered
