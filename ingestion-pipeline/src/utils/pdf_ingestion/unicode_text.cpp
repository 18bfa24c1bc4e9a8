#include "utils/pdf_ingestion/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ingestion_pipeline::utils::pdf_ingestion {

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string_view trim_white_space(std::string_view text) {
    std::int32_t begin = 0;
    auto length = static_cast<std::int32_t>(text.size());
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), begin, previous, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
