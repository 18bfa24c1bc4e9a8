#include "tokenizer/json_read.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace platform::ort::tokenizer {

namespace {

// No model reads sequences anywhere near this long; a padding beyond it is a broken file, not a
// batch to allocate.
constexpr std::size_t kLongestSequence = std::size_t{1} << 20;

}  // namespace

Result<std::int64_t> read_integer(const nlohmann::json& value, std::string_view what) {
    // Integers too large for 64 bits are read as floating-point numbers: not integers here.
    const bool fits = value.is_number_integer() &&
                      (!value.is_number_unsigned() ||
                       value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return std::unexpected(Error{"the " + std::string(what) + " is not a 64-bit integer"});
    return value.get<std::int64_t>();
}

Result<std::size_t> read_length(const nlohmann::json& value, std::string_view what) {
    if (!value.is_number_unsigned())
        return std::unexpected(Error{"the " + std::string(what) + " is not a non-negative integer"});
    const auto length = value.get<std::uint64_t>();
    if (length > kLongestSequence)
        return std::unexpected(Error{"the " + std::string(what) + " " + std::to_string(length) + " is longer than " +
                                     std::to_string(kLongestSequence) + " tokens"});
    return static_cast<std::size_t>(length);
}

}  // namespace platform::ort::tokenizer
