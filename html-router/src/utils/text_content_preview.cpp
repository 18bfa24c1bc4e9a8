#include "html_router/utils/text_content_preview.hpp"

namespace html_router::utils {

std::optional<std::string> truncate_to_length(std::string_view text, std::size_t length) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A UTF-8 continuation byte never starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == length) return std::string(text.substr(0, i));
        ++characters;
    }
    return std::nullopt;
}

}  // namespace html_router::utils
