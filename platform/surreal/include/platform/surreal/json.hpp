#pragma once
// Between values and JSON, for callers that keep free JSON (metadata) or show values.

#include <nlohmann/json.hpp>

#include "platform/surreal/value.hpp"

namespace platform::surreal {

// NONE entries of objects are left out (NONE elsewhere and NULL become null); a datetime
// becomes RFC 3339 text, a UUID, decimal, duration or table its text, a record id
// {"tb": table, "id": key}, bytes an array of numbers, a tagged value its content, a NaN or
// infinite double null.
nlohmann::ordered_json to_json(const Value& value);

// null becomes NULL; integers stay integers, other numbers doubles; key order is kept.
Value from_json(const nlohmann::ordered_json& json);

}  // namespace platform::surreal
