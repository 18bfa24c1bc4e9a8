#pragma once
// PDF documents written at test time: pages of text in a standard font, or pages that only
// paint (shapes and an inline image, no text layer).

#include <string>
#include <vector>

namespace ingestion_pipeline::testing {

// One content stream per page; pages are US Letter unless another media box is given, with
// Helvetica as /F1.
inline std::string make_pdf(const std::vector<std::string>& page_contents, const std::string& media_box = "0 0 612 792") {
    std::vector<std::string> objects;
    const std::size_t pages = page_contents.size();
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(page_contents[i].size()) + " >>\nstream\n" + page_contents[i] +
                          "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Lines of text from the top of a page.
inline std::string text_page(const std::vector<std::string>& lines) {
    std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& line : lines) content += "(" + line + ") Tj T*\n";
    return content + "ET";
}

// Filled shapes and a 2 by 2 inline RGB image: something to see, nothing to read.
inline std::string painted_page() {
    return "0.2 0.4 0.8 rg 72 500 300 200 re f\n0.9 0.1 0.1 rg 100 100 150 150 re f\n"
           "q 200 0 0 200 300 300 cm BI /W 2 /H 2 /CS /RGB /BPC 8 ID \xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x00 EI Q";
}

inline std::string text_pdf() {
    return make_pdf({text_page({"Velka keeps notes of everything a person reads and writes,",
                                "and it links the ideas found in them into a graph of knowledge.",
                                "",
                                "Each note is split into chunks that are embedded for search,",
                                "so a question finds the passages that answer it best."})});
}

inline std::string painted_pdf(std::size_t pages) { return make_pdf(std::vector<std::string>(pages, painted_page())); }

}  // namespace ingestion_pipeline::testing
