#pragma once
// Copies of a stored row with one key changed or left out, for read-rule
// tables.

#include <string>
#include <string_view>

#include "platform/surreal/value.hpp"

namespace common::storage::types::row_edits {

inline platform::surreal::Object with(platform::surreal::Object row, std::string key, platform::surreal::Value value) {
    row.set(std::move(key), std::move(value));
    return row;
}

inline platform::surreal::Object without(const platform::surreal::Object &row, std::string_view key) {
    platform::surreal::Object out;
    for (const auto &[k, v] : row)
        if (k != key) out.append(k, v);
    return out;
}

}  // namespace common::storage::types::row_edits
