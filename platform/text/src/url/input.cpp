/*
 * Prepares raw URL text for the parser. One decoder step, which measures either a well-formed
 * UTF-8 sequence or the broken part to skip, drives both the check and the repair, so the two
 * agree on what is broken. Repaired or stripped text goes into storage owned by the caller; input
 * that needs neither is passed on without a copy.
 */
#include "url/input.hpp"

#include <algorithm>

namespace platform::text::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `i`, or 0 with `skip` set to the ill-formed subpart's
// length (at least 1), by the decoder of the Encoding Standard.
std::size_t sequence_length(std::string_view in, std::size_t i, std::size_t& skip) {
    auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // Four leads narrow the range of the first continuation byte, and the loop below then
        // resets it: E0 and F0 would otherwise allow overlong forms, ED surrogates, and F4 values
        // above U+10FFFF.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        skip = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t seen = 0; seen < needed; ++seen, ++j) {
        if (j >= in.size()) break;
        auto next = static_cast<unsigned char>(in[j]);
        if (next < lower || next > upper) break;
        lower = 0x80;
        upper = 0xBF;
    }
    if (j - i == needed + 1) return needed + 1;
    // The byte that failed is not part of the skip, so it is decoded afresh: F0 9F 41 gives a skip
    // of 2, then "A".
    skip = j - i;
    return 0;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool is_well_formed_utf8(std::string_view bytes) {
    std::size_t skip = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = sequence_length(bytes, i, skip);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_well_formed_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t skip = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = sequence_length(bytes, i, skip);
        if (length == 0) {
            out += kReplacement;
            i += skip;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string_view prepare_input(std::string_view raw, std::string& storage) {
    std::string_view input = raw;
    if (!is_well_formed_utf8(input)) {
        storage = to_well_formed_utf8(input);
        input = storage;
    }
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    if (std::none_of(input.begin(), input.end(), is_tab_or_newline)) return input;
    // `input` may be a view of `storage` by now, so the copy is built apart and moved in at the
    // end.
    std::string cleaned;
    cleaned.reserve(input.size());
    std::copy_if(input.begin(), input.end(), std::back_inserter(cleaned),
                 [](char c) { return !is_tab_or_newline(c); });
    storage = std::move(cleaned);
    return storage;
}

}  // namespace platform::text::detail
