#include "layered/schema.hpp"

#include <fmt/format.h>

namespace ostrel::layered {

void put(Table& table, std::string_view key, Value value) {
    Table* into = &table;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
        Value& inner = (*into)[key.substr(0, dot)];
        if (!inner.is_object())
            inner = Table{};
        into = &inner.get_object();
        key.remove_prefix(dot + 1);
    }
    (*into)[key] = std::move(value);
}

Result<void> check_tables_above(const Merged& merged, std::string_view key) {
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos;
         dot = key.find('.', dot + 1)) {
        const std::string_view table = key.substr(0, dot);
        const Found found = merged.find(table);
        if (found.value != nullptr && !is_table(*found.value))
            return Error{fmt::format("{}: expected a table, found {} ({})", table,
                                     describe(*found.value), found.origin)};
    }
    return {};
}

std::string joined_keys(std::span<const std::string_view> keys) {
    std::string text;
    for (const std::string_view key : keys) {
        if (!text.empty())
            text += ", ";
        text += key;
    }
    return text;
}

} // namespace ostrel::layered
