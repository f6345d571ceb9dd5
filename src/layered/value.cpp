#include "layered/value.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::layered {
namespace {

// Not UTF-8, so no TOML or JSON key can be spelled this way.
constexpr std::string_view date_or_time_key = "\xff"
                                              "toml date or time";

const Value* date_or_time_text(const Value& value) {
    if (!value.is_object() || value.get_object().size() != 1)
        return nullptr;
    return value.get_object().if_contains(date_or_time_key);
}

std::string describe_double(double number) {
    auto text = fmt::format("{}", number);
    // Show that a float holding a whole value is a float, not an integer.
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace

Value date_or_time(std::string toml_text) {
    return Table{{date_or_time_key, std::move(toml_text)}};
}

std::string describe(const Value& value) {
    switch (value.kind()) {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return value.get_bool() ? "a boolean true" : "a boolean false";
    case boost::json::kind::int64:
        return fmt::format("the number {}", value.get_int64());
    case boost::json::kind::uint64:
        return fmt::format("the number {}", value.get_uint64());
    case boost::json::kind::double_:
        return fmt::format("the number {}", describe_double(value.get_double()));
    case boost::json::kind::string:
        return fmt::format("text {}", debug_quoted(std::string_view(value.get_string())));
    case boost::json::kind::array:
        return "a list";
    case boost::json::kind::object:
        if (const Value* text = date_or_time_text(value); text != nullptr && text->is_string())
            return fmt::format("the date or time {}", std::string_view(text->get_string()));
        return "a table";
    }
    return "an unknown value";
}

bool is_table(const Value& value) {
    return value.is_object() && date_or_time_text(value) == nullptr;
}

void merge_into(Table& base, const Table& top) {
    for (const auto& entry : top) {
        auto* existing = base.if_contains(entry.key());
        if (existing && is_table(*existing) && is_table(entry.value())) {
            merge_into(existing->get_object(), entry.value().get_object());
        } else {
            base[entry.key()] = entry.value();
        }
    }
}

} // namespace ostrel::layered
