#pragma once
// Text previews for content cards: a text longer than 50 characters (Unicode scalar values)
// shows only its first 50, with nothing appended.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html_router::utils {

inline constexpr std::size_t kPreviewLength = 50;

// The first `length` characters when the text is longer; none when it stays as it is.
std::optional<std::string> truncate_to_length(std::string_view text, std::size_t length);
inline std::optional<std::string> truncate_to_preview(std::string_view text) {
    return truncate_to_length(text, kPreviewLength);
}

// Anything shaped like a TextContent: a text and an optional context.
template <class T>
concept PreviewableContent = requires(T content) {
    { content.text } -> std::convertible_to<std::string&>;
    { content.context } -> std::convertible_to<std::optional<std::string>&>;
};

// `text` and, when present, `context` shortened; every other field untouched.
template <PreviewableContent T>
T truncate_text_content(T content) {
    if (auto preview = truncate_to_preview(content.text)) content.text = std::move(*preview);
    if (content.context)
        if (auto preview = truncate_to_preview(*content.context)) content.context = std::move(*preview);
    return content;
}

template <PreviewableContent T>
std::vector<T> truncate_text_contents(std::vector<T> contents) {
    for (auto& content : contents) content = truncate_text_content(std::move(content));
    return contents;
}

}  // namespace html_router::utils
