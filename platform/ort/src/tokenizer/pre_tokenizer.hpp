#pragma once
// The pre-tokeniser of tokenizer.json: splits normalised text into the words the model sees.

#include <nlohmann/json_fwd.hpp>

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
    };
    std::vector<Step> steps;

    // `first` says whether the text opens its sequence (the Metaspace "first" scheme).
    std::vector<std::string> split(std::string_view text, bool first) const;
};

Result<PreTokenizer> read_pre_tokenizer(const nlohmann::json& spec);

}  // namespace platform::ort::tokenizer
