#pragma once

#include <filesystem>

#include "base/result.hpp"

/// The user's folders as the environment names them, by one rule: a base-directory variable
/// (XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME) counts when it is an absolute path, as the
/// base-directory rules say, and so does HOME. A relative value would put the user's files
/// wherever the agent happened to start.
namespace ostrel::user_folders {

/// `variable_value` (the value of `variable`; null: unset) when absolute, else `below_home` under
/// `home` when that is absolute. The error names both variables.
Result<std::filesystem::path> base_folder(const char* variable, const char* variable_value,
                                          const char* home,
                                          const std::filesystem::path& below_home);

/// `base_folder` of the process's own environment.
Result<std::filesystem::path> base_folder(const char* variable,
                                          const std::filesystem::path& below_home);

/// HOME of the process's environment, when it is an absolute path.
Result<std::filesystem::path> home();

} // namespace ostrel::user_folders
