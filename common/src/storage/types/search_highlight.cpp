/*
 * Turns text with match marks into HTML: the marks become bold tags and five special characters
 * outside them become entities, so no other tag comes through.
 */
#include "common/storage/types/search_highlight.hpp"

namespace common::storage::types {

std::string safe_highlight(std::string_view marked) {
    std::string out;
    // An eighth extra makes room for tags and entities: 800 bytes reserve 900.
    out.reserve(marked.size() + marked.size() / 8);
    for (std::size_t i = 0; i < marked.size();) {
        // Marks are looked for before single characters, or a mark holding an escaped character
        // would be broken up.
        if (marked.substr(i, kMatchOpen.size()) == kMatchOpen) {
            out += "<b>";
            i += kMatchOpen.size();
            continue;
        }
        if (marked.substr(i, kMatchClose.size()) == kMatchClose) {
            out += "</b>";
            i += kMatchClose.size();
            continue;
        }
        switch (char c = marked[i++]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

void make_highlight_safe(std::optional<std::string>& highlight) {
    if (highlight) *highlight = safe_highlight(*highlight);
}

}  // namespace common::storage::types
