// The usability test of a PDF's own text and the reflow of text into paragraphs.

#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/text/unicode.hpp"
#include "utils/pdf_ingestion/unicode_text.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

// Measured in bytes, whereas the two shares below are fractions of code points.
constexpr std::size_t kMinimumBytes = 150;
constexpr double kMinimumAsciiShare = 0.7;
constexpr double kMinimumLetterShare = 0.3;

// Tells whether a line must keep its own paragraph, as headings, list items, quotes, fences and
// table rows do. The line must not be empty, because front() is read unchecked. A leading digit
// counts only with a dot somewhere in the line: "1. Scope" stands alone, "2024 report" is joined
// to its neighbours.
bool standalone(std::string_view line) {
    char first = line.front();
    if (first == '#' || first == '*' || first == '-' || first == '>' || first == '~') return true;
    if (line.starts_with("```") || line.starts_with("| ") || line.starts_with("+-")) return true;
    return first >= '0' && first <= '9' && line.find('.') != std::string_view::npos;
}

}  // namespace

bool is_usable_pdf_text(std::string_view text) {
    if (text.size() < kMinimumBytes) return false;
    auto points = code_points(text);
    if (points.empty()) return false;
    std::size_t ascii = 0, letters = 0;
    for (char32_t c : points) {
        if (c < 0x80) ++ascii;
        if (is_alphabetic(c)) ++letters;
    }
    const double n = static_cast<double>(points.size());
    // The bounds differ: of 200 code points, 140 ASCII ones are enough, but 60 letters are too few
    // and 61 pass.
    if (static_cast<double>(ascii) / n < kMinimumAsciiShare) return false;
    return static_cast<double>(letters) / n > kMinimumLetterShare;
}

// Joins consecutive plain lines with spaces until a blank or standalone line ends the paragraph.
// "Intro\ntext\n# Head\nmore" becomes "Intro text", "# Head" and "more", separated by blank lines.
std::string clean_pdf_text(std::string_view text) {
    std::vector<std::string> paragraphs;
    std::string pending;
    bool has_pending = false;
    auto finish = [&] {
        if (has_pending) paragraphs.push_back(std::move(pending));
        pending.clear();
        has_pending = false;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::text::trim_white_space(line);
        if (line.empty()) {
            finish();
        } else if (standalone(line)) {
            finish();
            paragraphs.emplace_back(line);
        } else {
            if (has_pending) pending += ' ';
            pending.append(line);
            has_pending = true;
        }
    }
    // The last paragraph may have no blank line after it, so it is closed here.
    finish();
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += paragraphs[i];
    }
    return out;
}

// Drops carriage returns wherever they stand, then applies the same reflow as extracted text gets.
std::string normalize_pdf_markdown(std::string_view text) {
    std::string without_returns;
    without_returns.reserve(text.size());
    for (char c : text)
        if (c != '\r') without_returns += c;
    return clean_pdf_text(platform::text::trim_white_space(without_returns));
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
