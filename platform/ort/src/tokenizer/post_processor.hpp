#pragma once
// The template that wraps one sequence, or a pair, in the model's special tokens.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ort/runtime.hpp"
#include "platform/ort/tokenizer.hpp"

namespace platform::ort::tokenizer {

class PostProcessor {
public:
    static Result<PostProcessor> from_json(const nlohmann::json& spec);

    // How many ids the template adds to one sequence, or to a pair.
    std::size_t added(bool pair) const;
    Encoding apply(std::span<const std::int64_t> first, const std::span<const std::int64_t>* second) const;
    // Writes the ids and type ids of the wrapped sequences, added(second != nullptr) plus their
    // sizes of each, from `ids` and `type_ids` on.
    void write(std::span<const std::int64_t> first, const std::span<const std::int64_t>* second, std::int64_t* ids,
               std::int64_t* type_ids) const;

private:
    struct Item {
        bool sequence = false;  // else special tokens
        int which = 0;          // 0: A, 1: B
        std::vector<std::int64_t> ids;
        std::int64_t type_id = 0;
    };
    std::vector<Item> single_;
    std::vector<Item> pair_;
};

}  // namespace platform::ort::tokenizer
