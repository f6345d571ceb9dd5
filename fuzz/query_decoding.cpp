// Query-form decoding: whatever the bytes, every decoded key and value is valid UTF-8, a key holds
// no "." or "[", each non-empty piece gives one field, and `single` gives a value exactly when the
// key occurs once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "http/query.hpp"

using ostrel::http::decode_form_component;
using ostrel::http::QueryForm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const QueryForm form = QueryForm::parse(query);

    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        pieces += amp > start ? 1 : 0;
        start = amp + 1;
    }
    FUZZ_CHECK(form.fields().size() == pieces);

    std::map<std::string, std::vector<const std::string*>> by_key;
    for (const auto& [key, value] : form.fields()) {
        FUZZ_CHECK(ostrel::utf8::is_valid(key));
        FUZZ_CHECK(ostrel::utf8::is_valid(value));
        FUZZ_CHECK(key.find_first_of(".[") == std::string::npos);
        by_key[key].push_back(&value);
    }
    for (const auto& [key, values] : by_key) {
        const auto single = form.single(key);
        FUZZ_CHECK(single.has_value() == (values.size() == 1));
        if (single)
            FUZZ_CHECK(*single == *values.front());
    }

    for (const bool plus_as_space : {true, false}) {
        const std::string decoded = decode_form_component(query, plus_as_space);
        FUZZ_CHECK(ostrel::utf8::is_valid(decoded));
        // Each input byte yields at most one U+FFFD (three bytes); an escape shrinks.
        FUZZ_CHECK(decoded.size() <= 3 * query.size());
        const bool plain = query.find('%') == std::string_view::npos &&
                           (!plus_as_space || query.find('+') == std::string_view::npos);
        if (plain && ostrel::utf8::is_valid(query))
            FUZZ_CHECK(decoded == query);
    }
    return 0;
}
