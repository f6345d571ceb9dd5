#include "layered/unknown_keys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "layered/environment.hpp"

namespace ostrel::layered {
namespace {

// Enough names to spot a typing error; a file of thousands of keys gives one short line.
constexpr std::size_t names_shown = 10;

bool starts_with_part(std::string_view key, std::string_view head) {
    return key.size() > head.size() && key.starts_with(head) && key[head.size()] == '.';
}

void collect(const Table& table, std::span<const std::string_view> known, const std::string& above,
             std::vector<std::string>& out) {
    for (const auto& [name, value] : table) {
        std::string key = above.empty() ? std::string(name) : above + "." + std::string(name);
        const bool holds_known = std::any_of(known.begin(), known.end(), [&](std::string_view k) {
            return starts_with_part(k, key);
        });
        if (holds_known && is_table(value))
            collect(value.get_object(), known, key, out);
        else if (!is_known_key(key, known))
            out.push_back(std::move(key));
    }
}

} // namespace

bool is_known_key(std::string_view key, std::span<const std::string_view> known) {
    return std::any_of(known.begin(), known.end(), [&](std::string_view k) {
        return key == k || starts_with_part(k, key) || starts_with_part(key, k);
    });
}

std::vector<std::string> unknown_keys(const Table& table, std::span<const std::string_view> known) {
    std::vector<std::string> out;
    collect(table, known, "", out);
    return out;
}

std::vector<std::string> unknown_variables(std::string_view prefix,
                                           std::span<const std::string> environment,
                                           std::span<const std::string_view> known,
                                           std::span<const std::string_view> known_prefixes) {
    std::vector<std::string> out;
    for (const std::string_view entry : environment) {
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name.size() == entry.size())
            continue;
        const auto key = environment_key(name, prefix);
        if (!key)
            continue;
        const bool used =
            !key->empty() && key->find("..") == std::string::npos && key->front() != '.' &&
            key->back() != '.' &&
            (is_known_key(*key, known) ||
             std::any_of(known_prefixes.begin(), known_prefixes.end(),
                         [&](std::string_view head) { return key->starts_with(head); }));
        if (!used)
            out.emplace_back(name);
    }
    return out;
}

std::string unknown_names_text(std::string_view where, std::string_view noun,
                               std::span<const std::string> names, std::string_view known) {
    std::string listed;
    for (std::size_t i = 0; i < names.size() && i < names_shown; ++i)
        listed += (i == 0 ? "" : ", ") + debug_quoted(names[i]);
    if (names.size() > names_shown)
        listed += fmt::format(" and {} more", names.size() - names_shown);
    const bool one = names.size() == 1;
    return fmt::format("{}: unknown {}{} {} {} ignored ({})", where, noun, one ? "" : "s", listed,
                       one ? "is" : "are", known);
}

} // namespace ostrel::layered
