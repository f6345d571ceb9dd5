#include "layered/typed.hpp"

#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace ostrel::layered {
namespace {

Error missing(const Found& found) {
    return Error{fmt::format("{}: missing", found.key)};
}

Error wrong_kind(const Found& found, std::string_view expected, std::string_view what) {
    if (found.origin.empty()) {
        return Error{fmt::format("{}: expected {}, found {}", found.key, expected, what)};
    }
    return Error{
        fmt::format("{}: expected {}, found {} ({})", found.key, expected, what, found.origin)};
}

template <class K>
std::string expected(bool or_null) {
    return or_null ? fmt::format("{} or null", K::name) : std::string(K::name);
}

// How each kind is read from a value that is there. `or_null` adds "or null" to the kind that
// failure texts expect.
template <class T>
struct Kind;

template <>
struct Kind<std::string> {
    static constexpr std::string_view name = "text";
    static Result<std::string> from(const Found& found, bool or_null) {
        if (!found.value->is_string())
            return wrong_kind(found, expected<Kind>(or_null), describe(*found.value));
        return std::string(found.value->get_string());
    }
};

template <>
struct Kind<bool> {
    static constexpr std::string_view name = "a boolean";
    static Result<bool> from(const Found& found, bool or_null) {
        if (!found.value->is_bool())
            return wrong_kind(found, expected<Kind>(or_null), describe(*found.value));
        return found.value->get_bool();
    }
};

template <>
struct Kind<std::vector<std::string>> {
    static constexpr std::string_view name = "a list of texts";
    static Result<std::vector<std::string>> from(const Found& found, bool or_null) {
        if (!found.value->is_array())
            return wrong_kind(found, expected<Kind>(or_null), describe(*found.value));
        std::vector<std::string> texts;
        for (const auto& element : found.value->get_array()) {
            if (!element.is_string())
                return wrong_kind(found, expected<Kind>(or_null),
                                  "a list holding " + describe(element));
            texts.emplace_back(element.get_string());
        }
        return texts;
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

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

template <class T>
Result<T> read(const Found& found) {
    if constexpr (is_optional<T>::value) {
        using Inner = typename T::value_type;
        if (found.value == nullptr || found.value->is_null())
            return T{};
        auto inner = Kind<Inner>::from(found, true);
        if (!inner)
            return inner.error();
        return T(std::move(*inner));
    } else {
        if (found.value == nullptr)
            return missing(found);
        return Kind<T>::from(found, false);
    }
}

template Result<std::string> read(const Found&);
template Result<bool> read(const Found&);
template Result<std::vector<std::string>> read(const Found&);
template Result<std::optional<std::string>> read(const Found&);
template Result<std::optional<std::vector<std::string>>> read(const Found&);

Result<std::int64_t> read_whole_number(const Found& found, std::int64_t min, std::int64_t max) {
    if (found.value == nullptr) {
        return missing(found);
    }
    const auto kind = expected_whole_number(min, max);
    if (found.value->is_int64()) {
        const auto number = found.value->get_int64();
        if (number < min || number > max) {
            return wrong_kind(found, kind, std::to_string(number));
        }
        return number;
    }
    if (found.value->is_uint64()) {
        const auto number = found.value->get_uint64();
        if (max < 0 || number > static_cast<std::uint64_t>(max)) {
            return wrong_kind(found, kind, std::to_string(number));
        }
        const auto narrowed = static_cast<std::int64_t>(number);
        if (narrowed < min) {
            return wrong_kind(found, kind, std::to_string(number));
        }
        return narrowed;
    }
    return wrong_kind(found, kind, describe(*found.value));
}

Result<std::optional<std::string>> read_text_or_false(const Found& found) {
    if (found.value == nullptr) {
        return missing(found);
    }
    if (found.value->is_bool() && !found.value->get_bool()) {
        return std::optional<std::string>{};
    }
    if (!found.value->is_string()) {
        return wrong_kind(found, "text or false", describe(*found.value));
    }
    return std::optional<std::string>(found.value->get_string());
}

} // namespace ostrel::layered
