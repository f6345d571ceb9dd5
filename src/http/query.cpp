#include "http/query.hpp"

#include <algorithm>
#include <cstddef>

namespace ostrel::http {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the sequence a lead byte announces and the allowed range of its second byte; later
// continuation bytes are always 0x80..0xBF. Zero length: the byte cannot start a sequence.
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

Lead classify(unsigned char byte) {
    if (byte < 0x80)
        return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (byte == 0xED) // no surrogates
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4) // nothing above U+10FFFF
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Copies `bytes`, replacing each maximal invalid subpart by one U+FFFD.
std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = classify(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 1) {
            out.push_back(bytes[i++]);
            continue;
        }
        if (lead.length == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < lead.length && i + taken < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char low = taken == 1 ? lead.low : 0x80;
            const unsigned char high = taken == 1 ? lead.high : 0xBF;
            if (byte < low || byte > high)
                break;
            ++taken;
        }
        if (taken == lead.length)
            out.append(bytes.substr(i, taken));
        else
            out.append(replacement);
        i += taken;
    }
    return out;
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
    return repair_utf8(bytes);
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
