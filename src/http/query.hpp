#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

/// A decoded query form: split at "&" (empty pieces skipped), each piece at its first "=", "+" as
/// space, percent escapes decoded with invalid UTF-8 replaced by U+FFFD. A field's key is its
/// decoded name up to the first "." or "[".
class QueryForm {
public:
    static QueryForm parse(std::string_view query);

    /// The value of a key that occurs exactly once (compared exactly); a missing or repeated key
    /// gives no value.
    std::optional<std::string> single(std::string_view key) const;

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// Percent-decodes `text` ("+" as space when `plus_as_space`), replacing invalid UTF-8 by U+FFFD.
std::string decode_form_component(std::string_view text, bool plus_as_space = true);

} // namespace ostrel::http
