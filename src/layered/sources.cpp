#include "layered/sources.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "layered/environment.hpp"
#include "layered/files.hpp"
#include "layered/unknown_keys.hpp"

#include <unistd.h>

namespace ostrel::layered {
namespace {

namespace fs = std::filesystem;

// Keys of the file that nothing reads. With tables, those are the keys at its top other than the
// tables (named "[name]" when they are tables themselves) and unknown keys inside them
// ("[release] prot").
std::vector<std::string> unknown_file_keys(const Table& file, const SourcesRule& rule) {
    if (rule.tables.empty())
        return unknown_keys(file, rule.keys);
    std::vector<std::string> unknown;
    for (const auto& [name, value] : file) {
        const bool known = std::find(rule.tables.begin(), rule.tables.end(),
                                     std::string_view(name)) != rule.tables.end();
        if (!known || !is_table(value)) {
            unknown.push_back(is_table(value) ? fmt::format("[{}]", std::string_view(name))
                                              : std::string(name));
            continue;
        }
        for (auto& key : unknown_keys(value.get_object(), rule.keys))
            unknown.push_back(fmt::format("[{}] {}", std::string_view(name), key));
    }
    return unknown;
}

// The file to obey: the first found from the working folder upwards, else the user's own.
// Without a working folder there is nothing to search upwards from; the user's own file counts.
Result<SettingsSearch> find_file(const SourcesRule& rule, const ProcessInputs& inputs) {
    if (!inputs.working_directory.empty() || rule.file.is_absolute())
        return find_settings_file(inputs.working_directory, rule.file, inputs.user,
                                  inputs.user_settings_folder);
    if (inputs.user_settings_folder.empty())
        return SettingsSearch{};
    return find_settings_file(inputs.user_settings_folder, inputs.user_settings_folder / rule.file,
                              inputs.user);
}

} // namespace

ProcessInputs ProcessInputs::read() {
    std::error_code ec;
    fs::path working_directory = fs::current_path(ec);
    return ProcessInputs{
        ec ? fs::path() : std::move(working_directory), process_environment(), ::geteuid(), {}};
}

Result<Sources> read_sources(const SourcesRule& rule, const ProcessInputs& inputs) {
    Sources sources;
    const auto search = find_file(rule, inputs);
    if (!search)
        return search.error();
    for (const auto& passed : search->passed_over)
        sources.warnings.push_back(passed_over_text(passed, inputs.user));
    if (search->file) {
        auto values = read_toml_file(*search->file);
        if (!values)
            return values.error();
        if (const auto unknown = unknown_file_keys(*values, rule); !unknown.empty())
            sources.warnings.push_back(unknown_names_text(
                fmt::format("{} {}", rule.file_kind, search->file->path.string()), rule.key_noun,
                unknown, rule.known_keys_text));
        sources.file = search->file->path;
        sources.file_values = std::move(*values);
    }

    sources.environment =
        environment_layer(rule.prefix, inputs.environment, rule.skipped_variable_keys);
    if (!rule.environment_layer_name.empty())
        sources.environment.name = rule.environment_layer_name;
    std::vector<std::string_view> variable_keys(rule.keys.begin(), rule.keys.end());
    variable_keys.insert(variable_keys.end(), rule.other_variable_keys.begin(),
                         rule.other_variable_keys.end());
    if (const auto unknown = unknown_variables(rule.prefix, inputs.environment, variable_keys,
                                               rule.foreign_key_prefixes);
        !unknown.empty())
        sources.warnings.push_back(
            unknown_names_text("environment", "variable", unknown, rule.known_variables_text));
    return sources;
}

} // namespace ostrel::layered
