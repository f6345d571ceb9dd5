#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ostrel::utf8 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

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
    if (byte == 0xE0) // no overlong forms
        return {3, 0xA0, 0xBF};
    if (byte == 0xED) // no surrogates
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xF0) // no overlong forms
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4) // nothing above U+10FFFF
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `i` form the longest valid start of a sequence; equals the lead's length
// when the whole sequence is well formed.
std::size_t valid_prefix(std::string_view text, std::size_t i, const Lead& lead) {
    std::size_t taken = 1;
    while (taken < lead.length && i + taken < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i + taken]);
        const unsigned char low = taken == 1 ? lead.low : 0x80;
        const unsigned char high = taken == 1 ? lead.high : 0xBF;
        if (byte < low || byte > high)
            break;
        ++taken;
    }
    return taken;
}

// The end of the run of ASCII bytes that starts at `i`, eight bytes at a time: most text is ASCII.
std::size_t skip_ascii(std::string_view text, std::size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    for (std::uint64_t word; i + sizeof word <= text.size(); i += sizeof word) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & high_bits)
            break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

std::optional<std::size_t> invalid_offset(std::string_view text) {
    std::size_t i = 0;
    while ((i = skip_ascii(text, i)) < text.size()) {
        const Lead lead = classify(static_cast<unsigned char>(text[i]));
        if (lead.length == 0 || valid_prefix(text, i, lead) != lead.length)
            return i;
        i += lead.length;
    }
    return std::nullopt;
}

std::string repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t ascii_end = skip_ascii(text, i);
        out.append(text.substr(i, ascii_end - i));
        if ((i = ascii_end) == text.size())
            break;
        const Lead lead = classify(static_cast<unsigned char>(text[i]));
        if (lead.length == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        const std::size_t taken = valid_prefix(text, i, lead);
        if (taken == lead.length)
            out.append(text.substr(i, taken));
        else
            out.append(replacement);
        i += taken;
    }
    return out;
}

} // namespace ostrel::utf8
