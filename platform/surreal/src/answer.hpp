#pragma once
// Reading the database's RPC answers: from the message bytes to a request's outcome, and from a
// `query` result to its statements' entries. Kept apart from the connection so that bad answers
// can be tried without one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/surreal/client.hpp"
#include "platform/surreal/error.hpp"
#include "platform/surreal/value.hpp"

namespace platform::surreal::detail {

// The message decoded, when it is a CBOR object; otherwise a protocol error saying why.
std::expected<Value, Error> decode_answer(std::string_view bytes);

// The request id an answer carries; none for notifications and ids that are not counts.
std::optional<std::uint64_t> answer_id(const Value& message);

// The outcome an answer gives its request: its result (NONE when absent) or its error.
std::expected<Value, Error> answer_of(Value message);

// A protocol error for an answer of the wrong shape.
Error unexpected_shape(std::string_view method, const Value& result);

// The entries of a `query` result, one per statement, each with its status.
std::expected<std::vector<QueryEntry>, Error> query_entries(Value result);

}  // namespace platform::surreal::detail
