#pragma once
// A record type's field names as a statement's projection.

#include <string>
#include <string_view>
#include <tuple>

#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

// "id, created_at, updated_at, …" without `left_out`. The engine decodes a whole stored record,
// vector included, for a statement that omits a field; naming the fields spares it that.
template <Record T>
std::string field_names_without(std::string_view left_out) {
    std::string out;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](std::string_view name) {
                if (name == left_out) return;
                if (!out.empty()) out += ", ";
                out += name;
            };
            (one(f.name), ...);
        },
        T::fields());
    return out;
}

}  // namespace common::storage::types
