#pragma once
// An update of a record's top-level fields by JSON Patch (RFC 6902) operations, applied together
// in their order. SurrealDbClient::patch_item and patch_owned_record both take one.

#include <string_view>

#include "platform/surreal/value.hpp"

namespace common::storage::types {

class FieldPatch {
public:
    // "replace" of "/<field>" with the value, in the written form of the field (a Timestamp goes
    // through serialize_datetime).
    FieldPatch& replace(std::string_view field, platform::surreal::Value value);
    // "remove" of "/<field>"; a field that is not there is no failure.
    FieldPatch& remove(std::string_view field);

    const platform::surreal::Array& operations() const { return operations_; }

private:
    platform::surreal::Array operations_;
};

}  // namespace common::storage::types
