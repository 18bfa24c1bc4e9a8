#pragma once
// Template values from JSON documents: objects become maps in their key order, integers stay
// integers (unsigned ones above the signed range become floats), null becomes none.

#include <nlohmann/json.hpp>

#include "platform/jinja/value.hpp"

namespace platform::jinja {

Value from_json(const nlohmann::ordered_json& json);
Value from_json(const nlohmann::json& json);

}  // namespace platform::jinja
