#pragma once
// Numbers of tokenizer.json read with a check: a value that is not an integer in range is a
// refusal naming it, never a conversion that overflows.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

// A token id or type id: an integer a 64-bit signed value holds.
Result<std::int64_t> read_integer(const nlohmann::json& value, std::string_view what);

// A sequence length: a non-negative integer no longer than any model reads.
Result<std::size_t> read_length(const nlohmann::json& value, std::string_view what);

}  // namespace platform::ort::tokenizer
