#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "layered/merged.hpp"
#include "layered/value.hpp"

#include <sys/types.h>
#include <unistd.h>

/// Where a program's settings come from besides its defaults: the process it runs in, its settings
/// file and its environment variables, read the same way for every program of the agent, with the
/// warnings the operator must hear about them.
namespace ostrel::layered {

/// What the process started with, read once: the settings of the agent and of its HTTP layer come
/// from the same working folder, environment and user.
struct ProcessInputs {
    /// Where a settings file is searched for upwards; empty: no working folder, no search.
    std::filesystem::path working_directory;
    std::vector<std::string> environment; ///< "NAME=VALUE"
    /// Whose settings files are obeyed: a file that belongs to this user or root, and that no
    /// one else may write (`find_settings_file`).
    uid_t user = ::geteuid();
    /// The user's own settings folder, read when the search upwards finds no file; empty: none.
    std::filesystem::path user_settings_folder = {};

    /// This process's working folder, environment and effective user; no settings folder.
    static ProcessInputs read();
};

/// How one program's settings are found, and the words its warnings use.
struct SourcesRule {
    /// Its settings file ("App.toml"); a relative name is searched upwards, then in the user's
    /// folder.
    std::filesystem::path file;
    std::string_view file_kind; ///< "settings file", as warnings name the file
    std::string_view key_noun;  ///< "setting", as warnings name one of its keys
    /// The (dotted) keys the file may hold: at its top, or in each of `tables` when there are any.
    std::span<const std::string_view> keys;
    std::span<const std::string_view> tables;
    std::string_view known_keys_text; ///< the end of the warning about unknown keys
    /// The variables: their prefix ("OSTREL_"), their layer's name (empty: the usual one), the
    /// keys they may have besides `keys`, the keys skipped, and the key prefixes that belong to
    /// another program's variables.
    std::string_view prefix;
    std::string_view environment_layer_name;
    std::span<const std::string_view> other_variable_keys;
    std::span<const std::string_view> skipped_variable_keys;
    std::span<const std::string_view> foreign_key_prefixes;
    std::string_view known_variables_text; ///< the end of the warning about unknown variables
};

/// The settings file obeyed and the environment layer, and what the operator should hear: each
/// file passed over, unknown keys of the file, unknown variables (outside text: escape it for a
/// record).
struct Sources {
    std::optional<std::filesystem::path> file; ///< none: no file
    Table file_values;
    Layer environment;
    std::vector<std::string> warnings;
};

/// Finds the file (`find_settings_file`: from the working folder upwards, then in the user's
/// folder, obeying only a file the user may obey), reads it as TOML, and reads the environment
/// layer. Fails only for a file that may be obeyed but cannot be read or parsed.
Result<Sources> read_sources(const SourcesRule& rule, const ProcessInputs& inputs);

} // namespace ostrel::layered
