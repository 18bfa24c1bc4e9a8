#pragma once
// The normaliser steps of tokenizer.json, applied in order to each piece of input text.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

class NormalizerStep {
public:
    virtual ~NormalizerStep() = default;
    // Appends the step's output for `text` to `out`, which never overlaps it; false, with nothing
    // appended, when the step leaves the text as it is.
    virtual bool apply(std::string_view text, std::string& out) const = 0;
};

using Normalizer = std::vector<std::unique_ptr<const NormalizerStep>>;

// Reads the "normalizer" value (null gives no step). Unknown step types are refused.
Result<Normalizer> read_normalizer(const nlohmann::json& spec);

// The normalised text: `text` itself without steps, else a view of `out` or `spare`, which the
// steps fill in turn (buffers a caller keeps, so that a text costs no allocation).
std::string_view normalize(const Normalizer& normalizer, std::string_view text, std::string& out, std::string& spare);

}  // namespace platform::ort::tokenizer
