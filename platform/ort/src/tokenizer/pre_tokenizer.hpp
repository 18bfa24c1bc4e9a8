#pragma once
// The pre-tokeniser of tokenizer.json: splits normalised text into the words the model sees.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

struct PreTokenizer {
    enum class Kind { None, Metaspace, WhitespaceSplit };
    struct Step {
        Kind kind = Kind::None;
        std::string replacement = "\xE2\x96\x81";  // U+2581
        enum class Prepend { Always, First, Never } prepend = Prepend::Always;
        bool split = true;
        // No proper prefix of the replacement is also its suffix (true of one character), so in
        // a text without it, it occurs only where a space was and can split as it is written.
        bool borderless = true;
    };
    std::vector<Step> steps;

    // `first` says whether the text opens its sequence (the Metaspace "first" scheme).
    std::vector<std::string> split(std::string_view text, bool first) const;

    // Calls on_word for each word; a lone Metaspace step, the usual case, copies no word.
    template <class OnWord>
    void for_each_word(std::string_view text, bool first, OnWord on_word) const {
        if (steps.size() == 1 && steps[0].kind == Kind::Metaspace) {
            thread_local std::string marked;
            metaspace_words(steps[0], text, first, marked, [&](std::string_view w) { on_word(w); });
            return;
        }
        for (const auto& word : split(text, first)) on_word(std::string_view(word));
    }

    // Replaces spaces by the marker in `marked`, prepends it as the scheme says and, when the step
    // splits, gives each word with the marker that opens it.
    template <class OnWord>
    static void metaspace_words(const Step& step, std::string_view text, bool first, std::string& marked,
                                OnWord on_word) {
        marked.clear();
        if (text.empty()) return;
        bool prepend = step.prepend == Step::Prepend::Always || (step.prepend == Step::Prepend::First && first);
        if (prepend && !text.starts_with(' ') && !text.starts_with(step.replacement)) marked += step.replacement;
        const std::string_view mark = step.replacement;
        if (step.split && step.borderless && !mark.empty() && text.find(mark) == std::string_view::npos) {
            // Each word is given as soon as the space after it is reached, one pass over the text.
            const std::size_t opening = marked.size();
            marked.resize(opening + text.size() * std::max<std::size_t>(1, mark.size()));
            char* const base = marked.data();
            char* out = base + opening;
            char* word = base;
            for (char c : text) {
                if (c != ' ') {
                    *out++ = c;
                    continue;
                }
                if (out > word) on_word(std::string_view(word, static_cast<std::size_t>(out - word)));
                word = out;
                for (char m : mark) *out++ = m;
            }
            if (out > word) on_word(std::string_view(word, static_cast<std::size_t>(out - word)));
            return;
        }
        std::size_t from = 0;
        for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', from)) {
            marked.append(text.substr(from, at - from));
            marked += step.replacement;
            from = at + 1;
        }
        marked.append(text.substr(from));
        std::string_view all = marked;
        if (!step.split) return on_word(all);
        std::size_t start = 0;
        for (std::size_t at = all.find(mark, 1); at != std::string_view::npos; at = all.find(mark, at + mark.size())) {
            if (at > start) on_word(all.substr(start, at - start));
            start = at;
        }
        if (start < all.size()) on_word(all.substr(start));
    }
};

Result<PreTokenizer> read_pre_tokenizer(const nlohmann::json& spec);

}  // namespace platform::ort::tokenizer
