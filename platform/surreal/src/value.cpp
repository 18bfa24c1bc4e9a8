/*
 * Gives values their lookups, conversions and comparisons. An object is a list of entries searched
 * from the front, so it keeps insertion order and each lookup costs a linear scan. Reading a Value
 * by key or index never fails: a missing entry or a wrong kind yields a shared constant, which
 * lets lookups be chained.
 */
#include "platform/surreal/value.hpp"

#include <cmath>
#include <limits>

namespace platform::surreal {

// The names follow the order of Storage's alternatives. The assertion checks only their number, so
// reordering the alternatives needs the same change here.
const char* Value::kind_name() const {
    static constexpr const char* kNames[] = {
        "NONE", "NULL", "bool", "int", "unsigned int", "float", "string", "bytes", "array", "object",
        "record id", "datetime", "uuid", "decimal", "duration", "table", "tagged value",
    };
    static_assert(std::size(kNames) == std::variant_size_v<Storage>);
    return kNames[v_.index()];
}

RecordId::RecordId() = default;
RecordId::RecordId(std::string t, Value k) : table(std::move(t)), key(std::move(k)) {}
bool operator==(const RecordId& a, const RecordId& b) { return a.table == b.table && a.key == b.key; }

Tagged::Tagged() = default;
Tagged::Tagged(std::uint64_t t, Value v) : tag(t), value(std::move(v)) {}
bool operator==(const Tagged& a, const Tagged& b) { return a.tag == b.tag && a.value == b.value; }

Object::Object(std::initializer_list<Entry> entries) : entries_(entries) {}

const Value* Object::find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

// An existing key keeps its place in the order and only its value changes.
Value& Object::set(std::string key, Value value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return entries_.emplace_back(std::move(key), std::move(value)).second;
}

// Skips the search for an existing key, so a duplicate stays in the list and find returns the
// earlier one.
void Object::append(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

Value& Object::operator[](std::string_view key) {
    if (auto* existing = find(key)) return *existing;
    return entries_.emplace_back(std::string(key), Value()).second;
}

// The order of entries counts: the same pairs in another order compare unequal.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

namespace {
// Lives as long as the program, so the subscripts below can return references to it.
const Value kNone;
}

std::optional<bool> Value::as_bool() const {
    if (const auto* b = get_if<bool>()) return *b;
    return std::nullopt;
}

// A float converts only when whole and in range: 3.0 gives 3, 3.5 gives nullopt. An unsigned value
// gives nullopt whatever its size.
std::optional<std::int64_t> Value::as_int() const {
    if (const auto* i = get_if<std::int64_t>()) return *i;
    if (const auto* d = get_if<double>()) {
        // 2^63 is exact as a double; anything at or above it does not fit.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded.
std::optional<double> Value::as_double() const {
    if (const auto* d = get_if<double>()) return *d;
    if (const auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
    if (const auto* u = get_if<std::uint64_t>()) return static_cast<double>(*u);
    return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const {
    if (const auto* o = as_object()) {
        if (const auto* v = o->find(key)) return *v;
    }
    return kNone;
}

const Value& Value::operator[](std::size_t index) const {
    if (const auto* a = as_array(); a && index < a->size()) return (*a)[index];
    return kNone;
}

}  // namespace platform::surreal
