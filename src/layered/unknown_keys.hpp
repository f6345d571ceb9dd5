#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "layered/value.hpp"

/// Settings that nobody reads: keys of a file and variables of the environment that name no
/// setting. They stay ignored; these find them so that the operator hears of a typing error.
namespace ostrel::layered {

/// Whether the dotted key `key` ("shutdown.grace") belongs to the settings `known` (dotted keys
/// too): it is one of them, lies above one (a table that holds it) or below one (a value of the
/// wrong kind, which reading that setting reports).
bool is_known_key(std::string_view key, std::span<const std::string_view> known);

/// The dotted keys of `table` that `is_known_key` refuses, in the table's order; the keys below
/// an unknown one are not listed apart from it.
std::vector<std::string> unknown_keys(const Table& table, std::span<const std::string_view> known);

/// The names, as written, of the variables of `environment` ("NAME=VALUE") with `prefix`
/// (ASCII case ignored) whose key is refused by `is_known_key`, or which give no usable key (an
/// empty one, or one with an empty part between dots). Every key that starts with one of
/// `known_prefixes` counts as known: those variables belong to someone else.
std::vector<std::string> unknown_variables(std::string_view prefix,
                                           std::span<const std::string> environment,
                                           std::span<const std::string_view> known,
                                           std::span<const std::string_view> known_prefixes = {});

/// One line naming what was ignored: "<where>: unknown <noun> "a", "b" <is/are> ignored
/// (<known>)", the first ten names and then how many more. `noun` is singular ("setting"); an
/// "s" makes the plural.
std::string unknown_names_text(std::string_view where, std::string_view noun,
                               std::span<const std::string> names, std::string_view known);

} // namespace ostrel::layered
