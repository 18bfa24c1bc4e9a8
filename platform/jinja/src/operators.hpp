#pragma once
// Python's semantics of the template operators on values.

#include "ast.hpp"
#include "platform/jinja/value.hpp"

namespace platform::jinja {

CallResult<Value> apply_binary(BinaryOp op, const Value& a, const Value& b);
CallResult<bool> apply_compare(CompareOp op, const Value& a, const Value& b);
CallResult<Value> apply_unary(UnaryOp op, const Value& v);
// Three-way comparison of orderable values; an error for values Python cannot order.
CallResult<int> compare_values(const Value& a, const Value& b);
CallResult<Value> slice_value(const Value& v, const Value& start, const Value& stop, const Value& step);
// The items `for` walks: a list as it is, a map's keys, a text's characters, nothing for
// undefined.
CallResult<Value> iterate(const Value& v);
// "'int' and 'str'"-style operand description for messages.
std::string_view attribute_owner(const Value& v);

}  // namespace platform::jinja
