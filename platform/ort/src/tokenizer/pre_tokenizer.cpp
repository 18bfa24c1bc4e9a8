/*
 * Turns the pre_tokenizer JSON into a flat list of steps and runs text through them. Reading
 * recurses into a Sequence and appends its members to the same list, so nesting disappears and the
 * order of the JSON is the order of the steps. Splitting starts from the whole text as one word
 * and hands the words of one step to the next. Unknown types and schemes end the reading with an
 * error.
 */
#include "tokenizer/pre_tokenizer.hpp"

#include <nlohmann/json.hpp>

namespace platform::ort::tokenizer {

namespace {

using nlohmann::json;

std::vector<std::string> metaspace(const PreTokenizer::Step& step, std::string_view text, bool first) {
    std::vector<std::string> words;
    std::string marked;
    // The views point into `marked`, which dies with this call, so the words are copied out.
    // Returning true asks for the next one.
    PreTokenizer::metaspace_words(step, text, first, marked, [&](std::string_view w) {
        words.emplace_back(w);
        return true;
    });
    return words;
}

std::vector<std::string> whitespace_split(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        // Spaces at the end leave start at text.size(), and the test below then drops the empty
        // word: " a  b " gives "a" and "b".
        std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

Result<void> read_into(const json& spec, PreTokenizer& out) {
    if (spec.is_null()) return {};
    const auto type = spec.at("type").get<std::string>();
    if (type == "Sequence") {
        for (const auto& step : spec.at("pretokenizers"))
            if (auto r = read_into(step, out); !r) return r;
        return {};
    }
    PreTokenizer::Step step;
    if (type == "Metaspace") {
        step.kind = PreTokenizer::Kind::Metaspace;
        step.replacement = spec.value("replacement", std::string("\xE2\x96\x81"));
        // An empty marker would be found again at the same place without end by the search loop in
        // metaspace_words.
        if (step.replacement.empty()) return std::unexpected(Error{"the Metaspace replacement is empty"});
        step.split = spec.value("split", true);
        const std::string_view mark = step.replacement;
        // Compares each proper suffix with the start of the marker: "aba" is bordered by "a",
        // while "ab" has no border. for_each_word takes its copy-free path only when borderless
        // stays true.
        for (std::size_t length = 1; length < mark.size(); ++length)
            if (mark.starts_with(mark.substr(mark.size() - length))) step.borderless = false;
        if (spec.contains("prepend_scheme")) {
            auto scheme = spec.at("prepend_scheme").get<std::string>();
            if (scheme == "always")
                step.prepend = PreTokenizer::Step::Prepend::Always;
            else if (scheme == "first")
                step.prepend = PreTokenizer::Step::Prepend::First;
            else if (scheme == "never")
                step.prepend = PreTokenizer::Step::Prepend::Never;
            else
                return std::unexpected(Error{"unsupported Metaspace prepend_scheme \"" + scheme + "\""});
        } else {
            // Files written before prepend_scheme existed say add_prefix_space.
            step.prepend = spec.value("add_prefix_space", true) ? PreTokenizer::Step::Prepend::Always
                                                                : PreTokenizer::Step::Prepend::Never;
        }
    } else if (type == "WhitespaceSplit") {
        step.kind = PreTokenizer::Kind::WhitespaceSplit;
    } else {
        return std::unexpected(Error{"unsupported pre_tokenizer \"" + type + "\""});
    }
    out.steps.push_back(std::move(step));
    return {};
}

}  // namespace

std::vector<std::string> PreTokenizer::split(std::string_view text, bool first) const {
    // With no steps this one word is the result, even for an empty text; the steps themselves give
    // no word for an empty one.
    std::vector<std::string> words{std::string(text)};
    for (const auto& step : steps) {
        std::vector<std::string> next;
        for (const auto& word : words) {
            auto parts = step.kind == Kind::Metaspace ? metaspace(step, word, first) : whitespace_split(word);
            for (auto& p : parts) next.push_back(std::move(p));
        }
        words = std::move(next);
    }
    return words;
}

Result<PreTokenizer> read_pre_tokenizer(const json& spec) {
    PreTokenizer pre;
    if (auto r = read_into(spec, pre); !r) return std::unexpected(r.error());
    return pre;
}

}  // namespace platform::ort::tokenizer
