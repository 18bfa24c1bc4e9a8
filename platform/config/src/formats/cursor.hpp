#pragma once
// A read position in a document for the hand-written readers, with the blank and comment
// skipping they share. Failures are reported at the cursor, never with the text under it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "formats/parsers.hpp"
#include "platform/text/utf8.hpp"
#include "unicode_space.hpp"

namespace platform::config {

class Cursor {
public:
    Cursor(std::string_view text, std::string_view format) : text_(text), format_(format) {}

    bool at_end() const { return at_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    std::size_t offset() const { return at_; }
    void seek(std::size_t offset) { at_ = offset; }
    void advance(std::size_t count = 1) { at_ += count; }
    bool consume(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    bool consume(std::string_view word) {
        if (text_.substr(at_).starts_with(word)) {
            at_ += word.size();
            return true;
        }
        return false;
    }
    std::string_view slice(std::size_t from) const { return text_.substr(from, at_ - from); }

    // The code point under the cursor without moving, or U+FFFD for a malformed byte.
    char32_t peek_code_point() const {
        std::size_t at = at_;
        return text::utf8::decode_or_replacement(text_, at);
    }
    // Takes one whole code point (the text is valid UTF-8) and appends it.
    void take_code_point(std::string& out) {
        std::size_t start = at_;
        text::utf8::decode_or_replacement(text_, at_);
        out.append(text_.substr(start, at_ - start));
    }

    // Skips white space, line comments and block comments (nested ones where the format has
    // them). An unterminated block comment is a failure.
    std::expected<void, std::string> skip_blank(bool nested_comments) {
        while (!at_end()) {
            if (consume("//")) {
                while (!at_end() && peek() != '\n') ++at_;
            } else if (peek() == '/' && peek(1) == '*') {
                std::size_t start = at_;
                at_ += 2;
                int depth = 1;
                while (depth > 0) {
                    if (at_end()) return fail_at(start, "unterminated block comment");
                    if (consume("*/")) {
                        --depth;
                    } else if (nested_comments && consume("/*")) {
                        ++depth;
                    } else {
                        ++at_;
                    }
                }
            } else if (is_unicode_space(peek_code_point())) {
                std::string ignored;
                take_code_point(ignored);
            } else {
                break;
            }
        }
        return {};
    }

    std::unexpected<std::string> fail(std::string_view reason) const { return fail_at(at_, reason); }
    std::unexpected<std::string> fail_at(std::size_t offset, std::string_view reason) const {
        auto at = position_at(text_, offset);
        return std::unexpected(parse_failure(format_, at.line, at.column, reason));
    }

private:
    std::string_view text_;
    std::string_view format_;
    std::size_t at_ = 0;
};

}  // namespace platform::config
