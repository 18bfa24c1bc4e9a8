/*
 * Turns a JSON description into a flat list of text steps and runs a text through them, each step
 * reading what the one before it left. Nested sequences are unrolled in file order, and the first
 * step refused ends the reading with its error. At run time two buffers of the caller take turns,
 * so that no step writes into the buffer it reads.
 */
#include "tokenizer/normalizer.hpp"

#include <nlohmann/json.hpp>

#include "tokenizer/pattern.hpp"
#include "tokenizer/precompiled.hpp"

namespace platform::ort::tokenizer {

namespace {

using nlohmann::json;

class Precompiled final : public NormalizerStep {
public:
    explicit Precompiled(PrecompiledMap map) : map_(std::move(map)) {}
    bool apply(std::string_view text, std::string& out) const override { return map_.normalize(text, out); }

private:
    PrecompiledMap map_;
};

class Replace final : public NormalizerStep {
public:
    Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    bool apply(std::string_view text, std::string& out) const override {
        return pattern_.replace_all(text, content_, out);
    }

private:
    Pattern pattern_;
    std::string content_;
};

// Strips ASCII and Unicode white space that sentencepiece models treat as such.
class Strip final : public NormalizerStep {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    bool apply(std::string_view text, std::string& out) const override {
        // Compares single bytes: no byte of a multi-byte UTF-8 character equals one of these six,
        // so a cut never splits a character.
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        std::size_t begin = 0, end = text.size();
        if (left_)
            while (begin < end && space(text[begin])) ++begin;
        // Stopping at begin keeps the ends from crossing: three spaces stripped on both sides give
        // begin 3 and end 3, so nothing is appended and the result, true, makes the text empty.
        if (right_)
            while (end > begin && space(text[end - 1])) --end;
        if (begin == 0 && end == text.size()) return false;
        out.append(text.substr(begin, end - begin));
        return true;
    }

private:
    bool left_, right_;
};

Result<void> read_into(const json& spec, Normalizer& out) {
    if (spec.is_null()) return {};
    const auto type = spec.at("type").get<std::string>();
    if (type == "Sequence") {
        for (const auto& step : spec.at("normalizers"))
            if (auto r = read_into(step, out); !r) return r;
        return {};
    }
    if (type == "Precompiled") {
        const auto& map = spec.at("precompiled_charsmap");
        if (map.is_null()) return {};
        auto read = PrecompiledMap::from_base64(map.get<std::string>());
        if (!read) return std::unexpected(read.error());
        out.push_back(std::make_unique<Precompiled>(std::move(*read)));
        return {};
    }
    if (type == "Replace") {
        const auto& pattern = spec.at("pattern");
        // "Regex" wins when both keys are present; with neither, at() throws instead of returning
        // an Error.
        auto compiled = pattern.contains("Regex") ? Pattern::compile(pattern.at("Regex").get<std::string>())
                                                  : Pattern::literal(pattern.at("String").get<std::string>());
        if (!compiled) return std::unexpected(compiled.error());
        out.push_back(std::make_unique<Replace>(std::move(*compiled), spec.at("content").get<std::string>()));
        return {};
    }
    if (type == "Strip") {
        // With neither key given, only trailing white space goes.
        out.push_back(std::make_unique<Strip>(spec.value("strip_left", false), spec.value("strip_right", true)));
        return {};
    }
    return std::unexpected(Error{"unsupported normalizer \"" + type + "\""});
}

}  // namespace

Result<Normalizer> read_normalizer(const json& spec) {
    Normalizer normalizer;
    if (auto r = read_into(spec, normalizer); !r) return std::unexpected(r.error());
    return normalizer;
}

std::string_view normalize(const Normalizer& normalizer, std::string_view text, std::string& out, std::string& spare) {
    std::string* next = &out;
    std::string* other = &spare;
    for (const auto& step : normalizer) {
        // The input text must not view out, which is cleared before the first step reads.
        next->clear();
        // The text does not view next, so a step that returns false leaves that buffer free for
        // the following one. If the second of three steps does so, the first fills out, the third
        // reads out and fills spare, and the result views spare.
        if (!step->apply(text, *next)) continue;
        text = *next;
        std::swap(next, other);
    }
    return text;
}

}  // namespace platform::ort::tokenizer
