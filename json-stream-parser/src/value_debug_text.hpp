#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace json_stream_parser {

// The debug form of a value inside error messages: `Null`, `Bool(true)`, `Number(1.5)`,
// `String("Hi")`, `Array [Number(1)]`, `Object {"answer": String("Hi")}`. Cut after about
// `budget` bytes and marked with "...", so that a long answer does not make every rejected
// character cost its whole length (and a deeply nested member cannot exhaust the stack).
std::string value_debug_text(const nlohmann::ordered_json& value, std::size_t budget = 256);

}  // namespace json_stream_parser
