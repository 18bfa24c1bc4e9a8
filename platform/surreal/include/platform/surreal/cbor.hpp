#pragma once
// CBOR with SurrealDB's tags. Encoding cannot fail; decoding is strict: truncated or trailing
// bytes, invalid UTF-8, reserved encodings, non-text object keys, tag contents of the wrong
// shape and nesting deeper than kMaxDepth are all refused with an ErrorKind::Decode error.
//
// What is sent: NONE as tag 6 over null, datetimes as tag 12 [seconds, nanoseconds], UUIDs as
// tag 37 over 16 bytes, decimals as tag 10, durations as tag 14 [seconds, nanoseconds], tables
// as tag 7, record ids as tag 8 [table, key], doubles always as 64-bit floats. What is read
// besides: tag 0 (RFC 3339 text), tag 9 (UUID text), tag 13 (duration text), CBOR undefined
// (as NONE), half and single floats, indefinite lengths. Any other tag (ranges 49-51,
// geometries 88-94, …) becomes a Tagged value and is sent back the same way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/surreal/error.hpp"
#include "platform/surreal/value.hpp"

namespace platform::surreal::cbor {

namespace tag {
inline constexpr std::uint64_t kDatetimeText = 0;
inline constexpr std::uint64_t kNone = 6;
inline constexpr std::uint64_t kTable = 7;
inline constexpr std::uint64_t kRecordId = 8;
inline constexpr std::uint64_t kUuidText = 9;
inline constexpr std::uint64_t kDecimal = 10;
inline constexpr std::uint64_t kDatetime = 12;
inline constexpr std::uint64_t kDurationText = 13;
inline constexpr std::uint64_t kDuration = 14;
inline constexpr std::uint64_t kUuid = 37;
inline constexpr std::uint64_t kRange = 49;
inline constexpr std::uint64_t kBoundIncluded = 50;
inline constexpr std::uint64_t kBoundExcluded = 51;
inline constexpr std::uint64_t kGeometryPoint = 88;
inline constexpr std::uint64_t kGeometryCollection = 94;
}  // namespace tag

inline constexpr std::size_t kMaxDepth = 128;

// Appends the encoding of the value to out.
void encode_to(std::string& out, const Value& value);
std::string encode(const Value& value);

// Exactly one item, filling the whole input.
std::expected<Value, Error> decode(std::string_view bytes);

// The unsigned integer under the first `key` of the definite map the bytes hold, found by walking
// their structure without building values (so text is not checked as decode() checks it).
// Nothing when the bytes are not one well-formed definite map, or the key holds anything but an
// unsigned integer; `found` is false when the map lacks the key.
struct Peeked {
    bool found = false;
    std::uint64_t count = 0;
};
std::optional<Peeked> peek_count(std::string_view bytes, std::string_view key);

}  // namespace platform::surreal::cbor
