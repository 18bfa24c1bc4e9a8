#pragma once
// The fields in which two copies of one record differ, in their written form: what a merge must
// send so that it changes only what its caller changed, and leaves every other field to whoever
// wrote it last.

#include <tuple>

#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

// A map of the fields whose values differ (field order); `id` is never part of it.
template <Record T>
surreal::Object changed_fields(const T& before, const T& after) {
    surreal::Object out;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                if (field.name == "id" || before.*field.member == after.*field.member) return;
                using Rule = typename std::remove_cvref_t<decltype(field)>::RuleType;
                out.append(std::string(field.name), surreal::Value(Rule::write(after.*field.member)));
            };
            (one(f), ...);
        },
        T::fields());
    return out;
}

}  // namespace common::storage::types
