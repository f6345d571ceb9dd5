// The typed-value grammar of environment variables: never null; a scalar unless the text opens a
// quote, list or table; text that is no boolean, number or well-formed compound stays exactly as
// written; nesting stays bounded; and any text, quoted with its quotes and backslashes escaped,
// reads back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "layered/environment.hpp"

using ostrel::layered::parse_environment_value;
using ostrel::layered::Value;

namespace {

std::size_t depth(const Value& value) {
    std::size_t deepest = 0;
    if (value.is_array()) {
        for (const Value& element : value.get_array())
            deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (value.is_object()) {
        for (const auto& entry : value.get_object())
            deepest = std::max(deepest, depth(entry.value()));
        return deepest + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Value value = parse_environment_value(text);

    FUZZ_CHECK(!value.is_null());
    const char first = text.empty() ? '\0' : text.front();
    const bool compound = first == '"' || first == '[' || first == '{';
    if (!compound)
        FUZZ_CHECK(!value.is_array() && !value.is_object());
    if (text.empty())
        FUZZ_CHECK(value.is_string() && value.get_string().empty());
    if (value.is_string() && first != '"')
        FUZZ_CHECK(std::string_view(value.get_string()) == text);
    if (text == "true" || text == "false")
        FUZZ_CHECK(value.is_bool());
    FUZZ_CHECK(depth(value) <= 66);

    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    const Value read_back = parse_environment_value(quoted);
    FUZZ_CHECK(read_back.is_string() && std::string_view(read_back.get_string()) == text);
    return 0;
}
