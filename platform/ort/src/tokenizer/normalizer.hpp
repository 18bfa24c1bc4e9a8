#pragma once
// The normaliser steps of tokenizer.json, applied in order to each piece of input text.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

class NormalizerStep {
public:
    virtual ~NormalizerStep() = default;
    virtual std::string apply(std::string text) const = 0;
};

using Normalizer = std::vector<std::unique_ptr<const NormalizerStep>>;

// Reads the "normalizer" value (null gives no step). Unknown step types are refused.
Result<Normalizer> read_normalizer(const nlohmann::json& spec);

std::string normalize(const Normalizer& normalizer, std::string text);

}  // namespace platform::ort::tokenizer
