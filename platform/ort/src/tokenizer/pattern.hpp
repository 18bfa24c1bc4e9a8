#pragma once
// A regular expression of a tokenizer.json step, compiled with Oniguruma (the syntax those files
// are written for).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

class Pattern {
public:
    static Result<Pattern> compile(std::string_view pattern);
    // A pattern matching the text literally.
    static Result<Pattern> literal(std::string_view text);

    // Appends the text to `out` with every non-overlapping match, left to right, replaced by
    // `content`; an empty match replaces nothing. False, with nothing appended, when the text
    // has no match to replace.
    bool replace_all(std::string_view text, std::string_view content, std::string& out) const;

private:
    struct Compiled;
    // The pattern compiled by the regular expression engine, which also checks it.
    static Result<std::shared_ptr<Compiled>> engine(std::string_view pattern);
    explicit Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::ort::tokenizer
