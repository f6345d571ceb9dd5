#include "http/query.hpp"

#include <algorithm>
#include <cstddef>

#include "base/utf8.hpp"

namespace ostrel::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string decode_form_component(std::string_view text, bool plus_as_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_as_space) {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8::repaired(bytes);
}

QueryForm QueryForm::parse(std::string_view query) {
    QueryForm form;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        const auto eq = piece.find('=');
        const auto name = piece.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        std::string key = decode_form_component(name);
        key.resize(std::min(key.size(), key.find_first_of(".[")));
        form.fields_.emplace_back(std::move(key), decode_form_component(value));
    }
    return form;
}

std::optional<std::string> QueryForm::single(std::string_view key) const {
    const std::pair<std::string, std::string>* found = nullptr;
    for (const auto& field : fields_) {
        if (field.first != key)
            continue;
        if (found != nullptr)
            return std::nullopt;
        found = &field;
    }
    if (found == nullptr)
        return std::nullopt;
    return found->second;
}

} // namespace ostrel::http
