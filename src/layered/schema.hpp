#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "layered/merged.hpp"
#include "layered/value.hpp"

/// A program's settings, each declared once as a row: its key, how its field goes into the
/// defaults layer and comes back from the merged layers, and its line of help. The defaults layer,
/// the keys that count as known (the others are named in a warning) and the rows of the help all
/// come from the rows.
namespace ostrel::layered {

template <class S>
struct Setting {
    /// Dotted for a value inside a table ("shutdown.grace").
    std::string_view key;
    /// The field as the defaults layer holds it; null: unset.
    Value (*write)(const S& settings);
    /// Sets the field from the merged value at `key`; the failure text names the key and layer.
    Result<void> (*read)(const Found& found, S& settings);
    /// What it is, for the help: one sentence, wrapped where it is shown.
    std::string_view help;
};

template <class S>
using Schema = std::span<const Setting<S>>;

/// Sets the dotted `key` of `table` to `value`, making the tables on the way.
void put(Table& table, std::string_view key, Value value);

/// Fails when a table above the dotted `key` holds something else ("shutdown = 5" for
/// "shutdown.grace"): the setting cannot be found there, and its default must not stand in.
Result<void> check_tables_above(const Merged& merged, std::string_view key);

/// The keys, as "a, b, c", for the texts that list the known settings.
std::string joined_keys(std::span<const std::string_view> keys);

/// The defaults layer: every setting of `schema` as `defaults` holds it.
template <class S>
Table defaults_table(Schema<S> schema, const S& defaults) {
    Table table;
    for (const Setting<S>& setting : schema)
        put(table, setting.key, setting.write(defaults));
    return table;
}

template <class S>
std::vector<std::string_view> keys_of(Schema<S> schema) {
    std::vector<std::string_view> keys;
    for (const Setting<S>& setting : schema)
        keys.push_back(setting.key);
    return keys;
}

/// `settings` with every setting of `schema` that `merged` holds read over it, in the schema's
/// order; the first failure ends the reading.
template <class S>
Result<S> extract(Schema<S> schema, const Merged& merged, S settings) {
    for (const Setting<S>& setting : schema) {
        const Found found = merged.find(setting.key);
        if (found.value == nullptr) {
            if (Result<void> above = check_tables_above(merged, setting.key); !above)
                return above.error();
            continue;
        }
        if (Result<void> read = setting.read(found, settings); !read)
            return read.error();
    }
    return settings;
}

} // namespace ostrel::layered
