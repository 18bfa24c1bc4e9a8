/*
 * Collects changes as JSON Patch operations in call order; replace("title", "x") adds op
 * "replace", path "/title" and value "x". Returning the patch itself lets calls be chained.
 */
#include "common/storage/types/field_patch.hpp"

#include <string>

namespace common::storage::types {

namespace surreal = platform::surreal;

namespace {

surreal::Value operation(std::string_view op, std::string_view field) {
    surreal::Object out;
    out.append("op", std::string(op));
    out.append("path", "/" + std::string(field));
    return out;
}

}  // namespace

FieldPatch& FieldPatch::replace(std::string_view field, surreal::Value value) {
    auto op = operation("replace", field);
    // A copy of the object, so the completed copy is what gets stored.
    auto object = *op.as_object();
    object.append("value", std::move(value));
    operations_.push_back(std::move(object));
    return *this;
}

FieldPatch& FieldPatch::remove(std::string_view field) {
    operations_.push_back(operation("remove", field));
    return *this;
}

}  // namespace common::storage::types
