#include "layered/files.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/utf8.hpp"

namespace ostrel::layered {
namespace {

// Thrown where the TOML parser finds one of its own preconditions broken.
struct TomlCheckFailed : std::logic_error {
    TomlCheckFailed()
        : std::logic_error("not a valid TOML document") {}
};

[[noreturn]] void fail_toml_check() {
    throw TomlCheckFailed();
}

} // namespace
} // namespace ostrel::layered

// The TOML parser checks its own preconditions with assertions, and some inputs break one (a table
// header such as "[&"): an assertion would end the agent, and with NDEBUG the parser tells the
// compiler to assume the check holds, which makes such an input undefined behaviour. Here a check
// always runs and throws, and the file is refused like any document that does not parse.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::ostrel::layered::fail_toml_check())
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace ostrel::layered {
namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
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
        return date_or_time(toml_text(node.as_date()->get()));
    case toml::node_type::time:
        return date_or_time(toml_text(node.as_time()->get()));
    case toml::node_type::date_time:
        return date_or_time(toml_text(node.as_date_time()->get()));
    case toml::node_type::none:
        break;
    }
    return nullptr;
}

} // namespace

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
    auto content = file::read_regular_file(file.c_str(), max_settings_file_bytes);
    if (!content) {
        return Error{fmt::format("could not read {}: {}", what, content.error().text)};
    }
    return parse_toml(*content, what);
}

Result<Table> parse_json_object(std::string_view text, std::string_view what,
                                boost::json::storage_ptr storage) {
    try {
        if (auto bad = utf8::invalid_offset(text)) {
            return Error{
                fmt::format("{} is not valid UTF-8 at {}", what, line_and_column(text, *bad))};
        }
        if (is_blank(text)) {
            return Error{fmt::format("{} is empty, expected a JSON object", what)};
        }
        // Room for the parser's own work on the stack; deeper documents take it from the heap.
        unsigned char scratch[1024];
        boost::json::parser parser({}, {}, scratch, sizeof scratch);
        parser.reset(std::move(storage));
        boost::json::error_code ec;
        const auto consumed = parser.write(text.data(), text.size(), ec);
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

} // namespace ostrel::layered
