#pragma once
// The pre-tokeniser of tokenizer.json: splits normalised text into the words the model sees.

#include <nlohmann/json_fwd.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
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

    // Calls on_word(mark, rest, readable_end) for each word, which is the two side by side: `mark`
    // is empty or the lone Metaspace step's replacement; the bytes from `rest` up to
    // `readable_end` may be read. With that step, the usual case, a word is given as the text
    // between two spaces, marked, and nothing is copied. Stops, and returns false, when on_word
    // returns false.
    template <class OnWord>
    bool for_each_word(std::string_view text, bool first, OnWord on_word) const {
        if (steps.size() == 1 && steps[0].kind == Kind::Metaspace) {
            const Step& step = steps[0];
            const std::string_view mark = step.replacement;
            if (step.split && step.borderless && !mark.empty() && text.find(mark) == std::string_view::npos) {
                if (text.empty()) return true;
                bool marked = (step.prepend == Step::Prepend::Always || (step.prepend == Step::Prepend::First && first)) &&
                              !text.starts_with(' ');
                std::size_t from = 0;
                const char* const end = text.data() + text.size();
                auto space_at = [&](std::size_t at) __attribute__((always_inline)) {
                    const bool go_on =
                        !(marked || at > from) ||
                        on_word(marked ? mark : std::string_view(), std::string_view(text.data() + from, at - from), end);
                    marked = true;
                    from = at + 1;
                    return go_on;
                };
                // Eight bytes at a time: a mask of their spaces, then each space in turn.
                constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
                std::size_t at = 0;
                for (; at + 8 <= text.size(); at += 8) {
                    std::uint64_t chunk;
                    std::memcpy(&chunk, text.data() + at, 8);
                    const std::uint64_t z = chunk ^ 0x2020202020202020ull;  // a space becomes a zero byte
                    std::uint64_t spaces = ~(((z & kLow7) + kLow7) | z | kLow7);
                    for (; spaces != 0; spaces &= spaces - 1)
                        if (!space_at(at + static_cast<std::size_t>(std::countr_zero(spaces)) / 8)) return false;
                }
                for (; at < text.size(); ++at)
                    if (text[at] == ' ' && !space_at(at)) return false;
                return !(marked || from < text.size()) ||
                       on_word(marked ? mark : std::string_view(), text.substr(from), end);
            }
            thread_local std::string marked;
            return metaspace_words(step, text, first, marked,
                                   [&](std::string_view w) { return on_word(std::string_view(), w, w.data() + w.size()); });
        }
        for (const auto& word : split(text, first))
            if (!on_word(std::string_view(), std::string_view(word), word.data() + word.size())) return false;
        return true;
    }

    // Replaces spaces by the marker in `marked`, prepends it as the scheme says and, when the step
    // splits, gives each word with the marker that opens it, until on_word returns false.
    template <class OnWord>
    static bool metaspace_words(const Step& step, std::string_view text, bool first, std::string& marked,
                                OnWord on_word) {
        marked.clear();
        if (text.empty()) return true;
        bool prepend = step.prepend == Step::Prepend::Always || (step.prepend == Step::Prepend::First && first);
        if (prepend && !text.starts_with(' ') && !text.starts_with(step.replacement)) marked += step.replacement;
        std::size_t from = 0;
        for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', from)) {
            marked.append(text.substr(from, at - from));
            marked += step.replacement;
            from = at + 1;
        }
        marked.append(text.substr(from));
        std::string_view all = marked;
        if (!step.split) return on_word(all);
        const std::string_view mark = step.replacement;
        std::size_t start = 0;
        for (std::size_t at = all.find(mark, 1); at != std::string_view::npos; at = all.find(mark, at + mark.size())) {
            if (at > start && !on_word(all.substr(start, at - start))) return false;
            start = at;
        }
        return start >= all.size() || on_word(all.substr(start));
    }
};

Result<PreTokenizer> read_pre_tokenizer(const nlohmann::json& spec);

}  // namespace platform::ort::tokenizer
