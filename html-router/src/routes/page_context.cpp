/*
 * Stateless helpers for page handlers: one reads request headers to choose between block and page,
 * the others encode filters for links and trim text.
 */
#include "routes/page_context.hpp"

#include "platform/text/unicode.hpp"

namespace html_router::routes {
namespace {

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Read as unsigned so that bytes from 0x80 up give valid positions in the digit table. "é" is
    // the two bytes C3 A9 and becomes "%C3%A9".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

}  // namespace

bool wants_main_block(const platform::http::Request& request) {
    return request.header("hx-request").has_value() && !request.header("hx-boosted").has_value();
}

std::string page_query(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // The leading "&" lets the result follow an existing query parameter: the pair q and "a b"
        // gives "&q=a+b".
        out.push_back('&');
        append_form_encoded(out, name);
        out.push_back('=');
        append_form_encoded(out, value);
    }
    return out;
}

std::string trimmed(std::string_view text) { return std::string(platform::text::trim_white_space(text)); }

}  // namespace html_router::routes
