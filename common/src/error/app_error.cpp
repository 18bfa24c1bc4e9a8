/*
 * Turns an AppError into display text, debug text and the error beneath it. The kind picks a name
 * and prefix from one table, and the payload, a variant held beside the kind, supplies the rest
 * through std::visit. A plain string payload is used directly, while the other payload types must
 * offer display() and debug().
 */
#include <fmt/format.h>

#include "common/error/app_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {
namespace {

// name heads both debug forms; prefix opens display and carries its own colon and space, since
// display adds no separator.
struct VariantText {
    std::string_view name;
    std::string_view prefix;
};

// Indexed by AppError::Kind.
constexpr VariantText kVariants[] = {
    {"Database", "Database error: "},
    {"OpenAI", "OpenAI error: "},
    {"File", "File error: "},
    {"NotFound", "Not found: "},
    {"Validation", "Validation error: "},
    {"Auth", "Authorization error: "},
    {"LLMParsing", "LLM parsing error: "},
    {"Join", "Task join error: "},
    {"GraphMapper", "Graph mapper error: "},
    {"Io", "IoError: "},
    {"Http", "HTTP client error: "},
    {"General", "General error: "},
    {"Processing", "Ingestion Processing error: "},
    {"Readability", "Readability error: "},
    {"InternalError", "Internal service error: "},
};

// The kind is used as an array index without a bounds check, so a new Kind needs its row at the
// same position in kVariants.
const VariantText& variant_text(AppError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view AppError::name() const { return variant_text(kind_).name; }

std::string AppError::display() const {
    std::string text(variant_text(kind_).prefix);
    std::visit(
        [&](const auto& p) {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) text += p;
            else text += p.display();
        },
        payload_);
    return text;
}

std::string AppError::payload_debug() const {
    return std::visit(
        [](const auto& p) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) return platform::log::quote(p);
            else return p.debug();
        },
        payload_);
}

std::string AppError::debug() const { return fmt::format("{}({})", name(), payload_debug()); }

// Indents each payload line by four spaces between the opening and closing lines, so a payload of
// two lines gives four lines in all.
std::string AppError::debug_multiline() const {
    std::string text = fmt::format("{}(\n", name());
    std::string_view payload_text;
    std::string payload = payload_debug();
    payload_text = payload;
    while (!payload_text.empty()) {
        auto end = payload_text.find('\n');
        text += "    ";
        text += payload_text.substr(0, end);
        // The last line has no newline to find. Without this break, end + 1 would wrap to 0,
        // remove_prefix would drop nothing and the loop would not end.
        if (end == std::string_view::npos) break;
        text += '\n';
        payload_text.remove_prefix(end + 1);
    }
    text += ",\n)";
    return text;
}

std::optional<ErrorRef> AppError::cause() const {
    return std::visit(
        [](const auto& p) -> std::optional<ErrorRef> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) return std::nullopt;
            // The error a general value holds, without the context around it.
            else if constexpr (std::is_same_v<T, GeneralError>) return ErrorRef(p.error);
            else return ErrorRef(p);
        },
        payload_);
}

}  // namespace common::error
