#include "layered/layers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "file.hpp"
#include "text.hpp"
#include "utf8.hpp"

extern char** environ;

namespace ostrel::layered {

namespace {

constexpr std::string_view white_space = " \t\n\r\f\v";

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(white_space);
    return text.substr(first, last - first + 1);
}

// 1-based line and byte column of `offset` in `text`.
std::string line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_newline = before.rfind('\n');
    const auto column =
        1 + (last_newline == std::string_view::npos ? offset : offset - last_newline - 1);
    return fmt::format("line {}, column {}", line, column);
}

template <class T>
std::string toml_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Not UTF-8, so no TOML or JSON key can be spelled this way.
constexpr std::string_view datetime_key = "\xff"
                                          "toml date or time";

Value datetime(std::string text) {
    return Table{{datetime_key, std::move(text)}};
}

const Value* datetime_text(const Value& value) {
    if (!value.is_object() || value.get_object().size() != 1)
        return nullptr;
    return value.get_object().if_contains(datetime_key);
}

Value from_toml(const toml::node& node);

Table from_toml_table(const toml::table& table) {
    Table out;
    for (const auto& [key, node] : table) {
        out[key.str()] = from_toml(node);
    }
    return out;
}

Value from_toml(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table:
        return from_toml_table(*node.as_table());
    case toml::node_type::array: {
        boost::json::array out;
        for (const auto& element : *node.as_array()) {
            out.push_back(from_toml(element));
        }
        return out;
    }
    case toml::node_type::string:
        return Value(node.as_string()->get());
    case toml::node_type::integer:
        return Value(static_cast<std::int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point:
        return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
        return Value(node.as_boolean()->get());
    case toml::node_type::date:
        return datetime(toml_text(node.as_date()->get()));
    case toml::node_type::time:
        return datetime(toml_text(node.as_time()->get()));
    case toml::node_type::date_time:
        return datetime(toml_text(node.as_date_time()->get()));
    case toml::node_type::none:
        break;
    }
    return nullptr;
}

// Environment values: scalars, "quoted text", [lists] and {tables}, nested.

// Number text already checked by the grammar, read with "." as the decimal point whatever the
// process's locale. std::from_chars would do, but not every standard library has it for double.
// A value beyond a double's range, either way, is no number; standard libraries disagree on
// whether a stream fails when the value underflows, so a zero from non-zero digits is checked here.
std::optional<double> to_double(std::string_view text) {
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || in.peek() != std::istringstream::traits_type::eof() || !std::isfinite(value)) {
        return std::nullopt;
    }
    const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    if (value == 0 && mantissa.find_first_of("123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return value;
}

std::optional<Value> parse_integer(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        return std::nullopt;
    }
    // from_chars takes a '-' but no '+'.
    const std::string_view signed_digits = negative ? text : digits;
    const char* end = signed_digits.data() + signed_digits.size();
    std::int64_t small = 0;
    if (auto r = std::from_chars(signed_digits.data(), end, small); r.ec == std::errc{}) {
        return Value(small);
    }
    std::uint64_t large = 0;
    if (!negative) {
        if (auto r = std::from_chars(digits.data(), end, large); r.ec == std::errc{}) {
            return Value(large);
        }
    }
    // Too large for any integer: still a number, as a double (beyond a double's range: text).
    if (auto approximate = to_double(signed_digits)) {
        return Value(*approximate);
    }
    return std::nullopt;
}

// sign? (digits ('.' digits*)? | '.' digits) (('e'|'E') sign? digits)?, with a '.' or an exponent.
std::optional<Value> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    const auto digits_from = [&](std::size_t at) {
        std::size_t n = 0;
        while (at + n < text.size() && is_ascii_digit(text[at + n])) {
            ++n;
        }
        return n;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::size_t number_start = i;
    const std::size_t whole = digits_from(i);
    i += whole;
    bool marked = false;
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        marked = true;
        ++i;
        fraction = digits_from(i);
        i += fraction;
    }
    if (whole == 0 && fraction == 0) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        marked = true;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        const std::size_t exponent = digits_from(i);
        if (exponent == 0) {
            return std::nullopt;
        }
        i += exponent;
    }
    if (!marked || i != text.size()) {
        return std::nullopt;
    }
    if (auto value = to_double(text.substr(text[0] == '-' ? 0 : number_start))) {
        return Value(*value);
    }
    return std::nullopt;
}

/// An unquoted token: boolean, number, or the text itself.
Value parse_scalar(std::string_view text) {
    if (text == "true") {
        return Value(true);
    }
    if (text == "false") {
        return Value(false);
    }
    if (auto integer = parse_integer(text)) {
        return *integer;
    }
    if (auto decimal = parse_decimal(text)) {
        return *decimal;
    }
    return Value(boost::json::string(text));
}

/// Recursive descent over quoted text, lists and tables; any flaw makes the whole value plain text.
class CompoundParser {
public:
    explicit CompoundParser(std::string_view text)
        : text_(text) {}

    std::optional<Value> parse_whole() {
        auto value = parse_item(0);
        if (!value || pos_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    // Deep enough for any real setting, shallow enough that hostile input cannot exhaust the stack.
    static constexpr int max_depth = 64;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_white_space() {
        while (!at_end() && white_space.find(peek()) != std::string_view::npos) {
            ++pos_;
        }
    }

    std::optional<Value> parse_item(int depth) {
        skip_white_space();
        if (at_end() || depth > max_depth) {
            return std::nullopt;
        }
        switch (peek()) {
        case '"': {
            auto text = parse_quoted();
            if (!text) {
                return std::nullopt;
            }
            return Value(boost::json::string(*text));
        }
        case '[':
            return parse_list(depth + 1);
        case '{':
            return parse_table(depth + 1);
        default:
            return parse_bare();
        }
    }

    std::optional<std::string> parse_quoted() {
        ++pos_; // opening quote
        std::string out;
        while (!at_end()) {
            const char c = peek();
            if (c == '\\' && pos_ + 1 < text_.size() &&
                (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\\')) {
                out.push_back(text_[pos_ + 1]);
                pos_ += 2;
            } else if (c == '"') {
                ++pos_;
                return out;
            } else {
                // Other backslashes stay as written, so Windows-style paths survive quoting.
                out.push_back(c);
                ++pos_;
            }
        }
        return std::nullopt;
    }

    std::optional<Value> parse_bare() {
        const auto start = pos_;
        while (!at_end() && peek() != ',' && peek() != ']' && peek() != '}') {
            ++pos_;
        }
        const auto token = trim(text_.substr(start, pos_ - start));
        if (token.empty()) {
            return std::nullopt;
        }
        return parse_scalar(token);
    }

    std::optional<Value> parse_list(int depth) {
        ++pos_; // '['
        boost::json::array out;
        skip_white_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return Value(std::move(out));
        }
        while (true) {
            auto item = parse_item(depth);
            if (!item) {
                return std::nullopt;
            }
            out.push_back(std::move(*item));
            skip_white_space();
            if (at_end()) {
                return std::nullopt;
            }
            const char c = peek();
            ++pos_;
            if (c == ']') {
                return Value(std::move(out));
            }
            if (c != ',') {
                return std::nullopt;
            }
        }
    }

    std::optional<Value> parse_table(int depth) {
        ++pos_; // '{'
        Table out;
        skip_white_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return Value(std::move(out));
        }
        while (true) {
            auto key = parse_key();
            if (!key) {
                return std::nullopt;
            }
            auto value = parse_item(depth);
            if (!value) {
                return std::nullopt;
            }
            out[*key] = std::move(*value);
            skip_white_space();
            if (at_end()) {
                return std::nullopt;
            }
            const char c = peek();
            ++pos_;
            if (c == '}') {
                return Value(std::move(out));
            }
            if (c != ',') {
                return std::nullopt;
            }
        }
    }

    // A bare or quoted key followed by '=' or ':'.
    std::optional<std::string> parse_key() {
        skip_white_space();
        if (at_end()) {
            return std::nullopt;
        }
        std::string key;
        if (peek() == '"') {
            auto quoted = parse_quoted();
            if (!quoted) {
                return std::nullopt;
            }
            key = std::move(*quoted);
            skip_white_space();
        } else {
            const auto start = pos_;
            while (!at_end() && peek() != '=' && peek() != ':' && peek() != ',' && peek() != '}') {
                ++pos_;
            }
            key = std::string(trim(text_.substr(start, pos_ - start)));
            if (key.empty()) {
                return std::nullopt;
            }
        }
        if (at_end() || (peek() != '=' && peek() != ':')) {
            return std::nullopt;
        }
        ++pos_;
        return key;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Typed reads.

std::string describe_double(double number) {
    auto text = fmt::format("{}", number);
    // Show that a float holding a whole value is a float, not an integer.
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string expected_whole_number(std::int64_t min, std::int64_t max) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    if (min == lowest && max == highest) {
        return "a whole number";
    }
    if (max == highest) {
        return fmt::format("a whole number of at least {}", min);
    }
    if (min == lowest) {
        return fmt::format("a whole number of at most {}", max);
    }
    return fmt::format("a whole number from {} to {}", min, max);
}

} // namespace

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
        if (const Value* text = datetime_text(value); text != nullptr && text->is_string())
            return fmt::format("the date or time {}", std::string_view(text->get_string()));
        return "a table";
    }
    return "an unknown value";
}

bool is_table(const Value& value) {
    return value.is_object() && datetime_text(value) == nullptr;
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

std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start_dir,
                                                  const std::filesystem::path& relative) {
    std::error_code ec;
    if (relative.is_absolute()) {
        if (std::filesystem::is_regular_file(relative, ec)) {
            return relative;
        }
        return std::nullopt;
    }
    // A relative start is relative to the working directory; make it absolute so the walk can
    // reach the root.
    std::filesystem::path dir = start_dir.empty() ? std::filesystem::path(".") : start_dir;
    if (!dir.is_absolute()) {
        auto absolute = std::filesystem::absolute(dir, ec);
        if (ec) {
            return std::nullopt;
        }
        dir = std::move(absolute);
    }
    // "/a/b/" has the parent "/a/b": drop the trailing separator so each folder is tested once.
    if (!dir.has_filename() && dir.has_relative_path()) {
        dir = dir.parent_path();
    }
    while (true) {
        auto candidate = dir / relative;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) {
            return std::nullopt;
        }
        dir = std::move(parent);
    }
}

Result<Table> parse_toml(std::string_view text, std::string_view source) {
    try {
        const toml::table table = toml::parse(text, source);
        return from_toml_table(table);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return Error{fmt::format("could not parse {}: {} (line {}, column {})", source,
                                 e.description(), begin.line, begin.column)};
    } catch (const std::exception& e) {
        return Error{fmt::format("could not parse {}: {}", source, e.what())};
    }
}

Result<Table> read_toml_file(const std::filesystem::path& file) {
    const auto what = fmt::format("TOML file {}", file.string());
    auto content = file::read_regular_file(file, max_settings_file_bytes);
    if (!content) {
        return Error{fmt::format("could not read {}: {}", what, content.error().text)};
    }
    return parse_toml(*content, what);
}

Result<Table> parse_json_object(std::string_view text, std::string_view what) {
    try {
        if (auto bad = utf8::invalid_offset(text)) {
            return Error{
                fmt::format("{} is not valid UTF-8 at {}", what, line_and_column(text, *bad))};
        }
        if (trim(text).empty()) {
            return Error{fmt::format("{} is empty, expected a JSON object", what)};
        }
        boost::json::stream_parser parser;
        boost::json::error_code ec;
        const auto consumed = parser.write(text.data(), text.size(), ec);
        if (!ec) {
            parser.finish(ec);
        }
        if (ec) {
            const auto where = ec == boost::json::error::incomplete
                                   ? std::string("the end")
                                   : line_and_column(text, consumed);
            return Error{fmt::format("{} is not valid JSON: {} at {}", what, ec.message(), where)};
        }
        Value document = parser.release();
        if (!document.is_object()) {
            return Error{fmt::format("{} holds {} at the top level, expected a JSON object", what,
                                     describe(document))};
        }
        return std::move(document.get_object());
    } catch (const std::exception& e) {
        return Error{fmt::format("could not parse {}: {}", what, e.what())};
    }
}

Value parse_environment_value(std::string_view text) {
    if (text.empty()) {
        return Value(boost::json::string());
    }
    const char first = text.front();
    if (first == '"' || first == '[' || first == '{') {
        if (auto value = CompoundParser(text).parse_whole()) {
            return std::move(*value);
        }
        return Value(boost::json::string(text));
    }
    return parse_scalar(text);
}

std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

Layer environment_layer(std::string_view prefix, std::span<const std::string> environment,
                        std::span<const std::string_view> skip) {
    Layer layer{fmt::format("environment variables {}*", prefix), {}};
    for (const std::string_view entry : environment) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const auto name = entry.substr(0, equals);
        if (name.size() < prefix.size() || !iequals_ascii(name.substr(0, prefix.size()), prefix)) {
            continue;
        }
        std::string key(trim(name.substr(prefix.size())));
        std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) {
            continue;
        }

        std::vector<std::string_view> parts;
        bool empty_part = false;
        for (std::size_t start = 0;;) {
            const auto dot = key.find('.', start);
            const auto part = std::string_view(key).substr(
                start, dot == std::string::npos ? std::string::npos : dot - start);
            empty_part = empty_part || part.empty();
            parts.push_back(part);
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        if (empty_part) {
            continue;
        }

        // Built innermost first, then merged, so "A.B" and "A.C" share the table "a".
        Value value = parse_environment_value(entry.substr(equals + 1));
        for (auto part = parts.rbegin(); part != parts.rend() - 1; ++part) {
            Table nested;
            nested[*part] = std::move(value);
            value = std::move(nested);
        }
        Table single;
        single[parts.front()] = std::move(value);
        merge_into(layer.values, single);
    }
    return layer;
}

void Merged::add(const Layer& layer) {
    merge_into(values_, layer.values);
    for (const auto& entry : layer.values) {
        origins_.insert_or_assign(std::string(entry.key()), layer.name);
    }
}

std::string_view Merged::origin(std::string_view key) const {
    const auto found = origins_.find(key);
    return found == origins_.end() ? std::string_view{} : std::string_view(found->second);
}

namespace {

struct Lookup {
    const Value* value = nullptr;
    std::string_view origin;
};

Lookup look_up(const Table& values, const Merged& merged, std::string_view key) {
    const auto top = key.substr(0, key.find('.'));
    Lookup result{nullptr, merged.origin(top)};
    const Table* table = &values;
    for (std::size_t start = 0;;) {
        const auto dot = key.find('.', start);
        const auto part =
            key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const Value* value = table->if_contains(part);
        if (value == nullptr) {
            return result;
        }
        if (dot == std::string_view::npos) {
            result.value = value;
            return result;
        }
        if (!is_table(*value)) {
            return result;
        }
        table = &value->get_object();
        start = dot + 1;
    }
}

Error missing(std::string_view key) {
    return Error{fmt::format("{}: missing", key)};
}

Error wrong_kind(std::string_view key, std::string_view expected, std::string_view found,
                 std::string_view origin) {
    if (origin.empty()) {
        return Error{fmt::format("{}: expected {}, found {}", key, expected, found)};
    }
    return Error{fmt::format("{}: expected {}, found {} ({})", key, expected, found, origin)};
}

// All elements must be texts; `expected` names the kind in the failure text.
Result<std::vector<std::string>> texts_of(std::string_view key, const Lookup& found,
                                          std::string_view expected) {
    if (!found.value->is_array()) {
        return wrong_kind(key, expected, describe(*found.value), found.origin);
    }
    std::vector<std::string> out;
    for (const auto& element : found.value->get_array()) {
        if (!element.is_string()) {
            return wrong_kind(key, expected, "a list holding " + describe(element), found.origin);
        }
        out.emplace_back(element.get_string());
    }
    return out;
}

} // namespace

Result<std::string> Merged::text(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr) {
        return missing(key);
    }
    if (!found.value->is_string()) {
        return wrong_kind(key, "text", describe(*found.value), found.origin);
    }
    return std::string(found.value->get_string());
}

Result<std::optional<std::string>> Merged::optional_text(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr || found.value->is_null()) {
        return std::optional<std::string>{};
    }
    if (!found.value->is_string()) {
        return wrong_kind(key, "text or null", describe(*found.value), found.origin);
    }
    return std::optional<std::string>(found.value->get_string());
}

Result<std::int64_t> Merged::whole_number(std::string_view key, std::int64_t min,
                                          std::int64_t max) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr) {
        return missing(key);
    }
    const auto expected = expected_whole_number(min, max);
    if (found.value->is_int64()) {
        const auto number = found.value->get_int64();
        if (number < min || number > max) {
            return wrong_kind(key, expected, std::to_string(number), found.origin);
        }
        return number;
    }
    if (found.value->is_uint64()) {
        const auto number = found.value->get_uint64();
        if (max < 0 || number > static_cast<std::uint64_t>(max)) {
            return wrong_kind(key, expected, std::to_string(number), found.origin);
        }
        const auto narrowed = static_cast<std::int64_t>(number);
        if (narrowed < min) {
            return wrong_kind(key, expected, std::to_string(number), found.origin);
        }
        return narrowed;
    }
    return wrong_kind(key, expected, describe(*found.value), found.origin);
}

Result<bool> Merged::boolean(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr) {
        return missing(key);
    }
    if (!found.value->is_bool()) {
        return wrong_kind(key, "a boolean", describe(*found.value), found.origin);
    }
    return found.value->get_bool();
}

Result<std::optional<std::string>> Merged::text_or_false(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr) {
        return missing(key);
    }
    if (found.value->is_bool() && !found.value->get_bool()) {
        return std::optional<std::string>{};
    }
    if (!found.value->is_string()) {
        return wrong_kind(key, "text or false", describe(*found.value), found.origin);
    }
    return std::optional<std::string>(found.value->get_string());
}

Result<std::vector<std::string>> Merged::text_list(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr) {
        return missing(key);
    }
    return texts_of(key, found, "a list of texts");
}

Result<std::optional<std::vector<std::string>>>
Merged::optional_text_list(std::string_view key) const {
    const auto found = look_up(values_, *this, key);
    if (found.value == nullptr || found.value->is_null()) {
        return std::optional<std::vector<std::string>>{};
    }
    auto texts = texts_of(key, found, "a list of texts or null");
    if (!texts) {
        return texts.error();
    }
    return std::optional<std::vector<std::string>>(std::move(*texts));
}

} // namespace ostrel::layered
