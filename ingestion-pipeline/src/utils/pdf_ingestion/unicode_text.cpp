/*
 * Decodes UTF-8 into code points and classifies single ones with ICU, which lets the text rules
 * count characters rather than bytes.
 */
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
        // U8_NEXT reports an ill-formed sequence as a negative value and still advances.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) {
    // ASCII is settled by comparison, without a property lookup.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
