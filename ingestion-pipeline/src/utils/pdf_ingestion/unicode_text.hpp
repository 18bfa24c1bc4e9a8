#pragma once
// Unicode character tests over UTF-8 text for the PDF text rules (ill-formed bytes count as
// U+FFFD); validating and trimming text are platform/text's.

#include <string_view>
#include <vector>

namespace ingestion_pipeline::utils::pdf_ingestion {

// The code points of the text.
std::vector<char32_t> code_points(std::string_view text);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

}  // namespace ingestion_pipeline::utils::pdf_ingestion
