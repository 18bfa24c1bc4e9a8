/*
 * Encodes bytes as "%XY" through lookup tables built at compile time, and decodes such forms
 * without a table. The query table feeds special_query and path, and path feeds userinfo, so a
 * byte added to one table also reaches those built on it. No table holds "%", so "%41" in the
 * input passes through encoding unchanged.
 */
#include "url/percent_encoding.hpp"

#include <array>

#include "url/ascii.hpp"

namespace platform::text::detail {
namespace {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet add(ByteSet set, std::string_view bytes) {
    for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr ByteSet c0_control_set() {
    ByteSet set{};
    for (int b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
    return set;
}

constexpr ByteSet kC0Control = c0_control_set();
constexpr ByteSet kFragment = add(kC0Control, " \"<>`");
constexpr ByteSet kQuery = add(kC0Control, " \"#<>");
constexpr ByteSet kSpecialQuery = add(kQuery, "'");
constexpr ByteSet kPath = add(kQuery, "?^`{}");
constexpr ByteSet kUserinfo = add(kPath, "/:;=@[\\]|");

constexpr const ByteSet& byte_set(EncodeSet set) {
    switch (set) {
        case EncodeSet::c0_control: return kC0Control;
        case EncodeSet::fragment: return kFragment;
        case EncodeSet::query: return kQuery;
        case EncodeSet::special_query: return kSpecialQuery;
        case EncodeSet::path: return kPath;
        case EncodeSet::userinfo: return kUserinfo;
    }
    return kUserinfo;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

void append_percent_encoded(std::string& out, char byte, EncodeSet set) {
    // A plain char may be signed, and then 0xC3 would index the table below zero without this
    // cast.
    auto value = static_cast<unsigned char>(byte);
    if (byte_set(set)[value]) {
        out += '%';
        // The high four bits come first: 0xC3 gives index 12, "C", then index 3, "3".
        out += kHexUpper[value >> 4];
        out += kHexUpper[value & 0xF];
    } else {
        out += byte;
    }
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char byte : bytes) append_percent_encoded(out, byte, set);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes first so that a cut-off "%4" at the end is copied as it is.
        // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace platform::text::detail
