#pragma once
// A SurrealDB value as it travels over the RPC protocol. NONE (absent) and NULL are distinct;
// objects keep their keys in insertion order and keep repeated keys as they came, so a reader
// above can refuse duplicates. Values are plain copyable data; nothing here is thread-bound.

#include <array>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::surreal {

class Value;

// A heap cell with value semantics, so a value can hold a value (record id keys, tagged items).
template <class T>
class Box {
public:
    Box() : ptr_(std::make_unique<T>()) {}
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

private:
    std::unique_ptr<T> ptr_;  // never null, but after a move
};

struct None {
    friend bool operator==(None, None) = default;
};
struct Null {
    friend bool operator==(Null, Null) = default;
};

struct Bytes {
    std::string data;  // raw bytes
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time, UTC: seconds since the Unix epoch and 0..999'999'999 nanoseconds.
struct Datetime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
    static Datetime from_time_point(TimePoint t);
    static Datetime now();
    TimePoint to_time_point() const;

    // RFC 3339 in UTC ending in "Z", with no fraction or 3, 6 or 9 digits: the fewest that
    // show the value exactly.
    std::string to_rfc3339() const;
    // Accepts "Z" or a numeric offset and any number of fraction digits (beyond 9 truncated).
    static std::optional<Datetime> parse_rfc3339(std::string_view text);

    friend auto operator<=>(const Datetime&, const Datetime&) = default;
};

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    std::string to_string() const;  // hyphenated lower case, 36 characters
    static std::optional<Uuid> parse(std::string_view text);
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct Decimal {
    std::string text;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    std::string to_string() const;  // SurrealQL notation, "1h30m", "0ns"
    static std::optional<Duration> parse(std::string_view text);
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct Table {
    std::string name;
    friend bool operator==(const Table&, const Table&) = default;
};

// A record id: table and key. The key is a text, an integer, an object, an array, a UUID or a
// range (kept as a tagged value).
struct RecordId {
    std::string table;
    Box<Value> key;

    RecordId();
    RecordId(std::string table, Value key);
    friend bool operator==(const RecordId&, const RecordId&);
};

// A CBOR tag this client does not model itself (ranges, geometries, newer tags): kept as it came.
struct Tagged {
    std::uint64_t tag = 0;
    Box<Value> value;

    Tagged();
    Tagged(std::uint64_t tag, Value value);
    friend bool operator==(const Tagged&, const Tagged&);
};

using Array = std::vector<Value>;

class Object {
public:
    using Entry = std::pair<std::string, Value>;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    // The first entry under the key, or null.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the first entry under the key, or appends one.
    Value& set(std::string key, Value value);
    // Appends even when the key is present (decoding keeps what the peer sent).
    void append(std::string key, Value value);
    // The value under the key, appended as NONE when missing.
    Value& operator[](std::string_view key);

    // Defined below Value: clang instantiates these bodies where they stand, and Value must be
    // complete by then.
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::vector<Entry>::iterator begin();
    std::vector<Entry>::iterator end();
    const std::vector<Entry>& entries() const { return entries_; }

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Entry> entries_;
};


template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Large kinds live behind a pointer so a value stays 16 bytes: embeddings are long arrays of
// numbers, and their size is what decoding and freeing them costs.
template <class T>
using Stored = std::conditional_t<(sizeof(T) <= 8), T, Box<T>>;

class Value {
public:
    // Unsigned holds only what does not fit a signed 64-bit integer.
    using Storage = std::variant<None, Null, bool, std::int64_t, std::uint64_t, double, Box<std::string>, Box<Bytes>,
                                 Box<Array>, Box<Object>, Box<RecordId>, Box<Datetime>, Box<Uuid>, Box<Decimal>,
                                 Box<Duration>, Box<Table>, Box<Tagged>>;

    Value() {}
    Value(const Value& other) : v_(other.v_) {}
    // The source is left NONE, never holding an empty box.
    Value(Value&& other) noexcept : v_(std::move(other.v_)) { other.v_.emplace<None>(); }
    Value& operator=(const Value& other) {
        v_ = other.v_;
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            v_ = std::move(other.v_);
            other.v_.emplace<None>();
        }
        return *this;
    }
    // The kinds held in place own nothing, so freeing an array of numbers needs no dispatch per
    // item through the variant.
    ~Value() {
        if (v_.index() > kLastInPlace) v_.~Storage();
    }

    Value(None) {}
    Value(Null v) : v_(v) {}
    Value(bool v) : v_(v) {}
    template <Integer I>
    Value(I v) {
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<std::int64_t>(v);
        } else if (static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(INT64_MAX)) {
            v_ = static_cast<std::int64_t>(v);
        } else {
            v_ = static_cast<std::uint64_t>(v);
        }
    }
    Value(double v) : v_(v) {}
    Value(float v) : v_(static_cast<double>(v)) {}
    Value(std::string v) : v_(boxed(std::move(v))) {}
    Value(std::string_view v) : v_(boxed(std::string(v))) {}
    Value(const char* v) : v_(boxed(std::string(v))) {}
    Value(std::nullptr_t) = delete;
    Value(Bytes v) : v_(boxed(std::move(v))) {}
    Value(Array v) : v_(boxed(std::move(v))) {}
    Value(Object v) : v_(boxed(std::move(v))) {}
    Value(RecordId v) : v_(boxed(std::move(v))) {}
    Value(Datetime v) : v_(boxed(v)) {}
    Value(Uuid v) : v_(boxed(v)) {}
    Value(Decimal v) : v_(boxed(std::move(v))) {}
    Value(Duration v) : v_(boxed(v)) {}
    Value(Table v) : v_(boxed(std::move(v))) {}
    Value(Tagged v) : v_(boxed(std::move(v))) {}
    // An empty optional is NONE, so absent fields are never written as NULL.
    template <class T>
        requires std::constructible_from<Value, T>
    Value(std::optional<T> v) {
        if (v) *this = Value(std::move(*v));
    }
    // Any list of convertible items, such as an embedding of floats.
    template <class T>
        requires(std::constructible_from<Value, T> && !std::same_as<T, Value>)
    Value(const std::vector<T>& items) {
        Array out;
        out.reserve(items.size());
        for (const auto& item : items) out.emplace_back(item);
        v_ = boxed(std::move(out));
    }

    static Value none() { return Value(); }
    static Value null() { return Value(Null{}); }

    // "string", "int", "record id", …: for messages about a value of the wrong kind.
    const char* kind_name() const;
    bool is_none() const { return is<None>(); }
    bool is_null() const { return is<Null>(); }
    // NONE or NULL: how optional fields read absence.
    bool is_nullish() const { return is_none() || is_null(); }

    template <class T>
    bool is() const { return std::holds_alternative<Stored<T>>(v_); }
    template <class T>
    const T* get_if() const { return const_cast<Value*>(this)->get_if<T>(); }
    template <class T>
    T* get_if() {
        auto* stored = std::get_if<Stored<T>>(&v_);
        if constexpr (std::same_as<Stored<T>, T>) {
            return stored;
        } else {
            return stored ? &**stored : nullptr;
        }
    }

    // Calls f with what the value holds, as its own kind (std::string, Array, Datetime, …).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(
            [&f](const auto& x) -> decltype(auto) {
                if constexpr (requires { x.operator->(); }) {
                    return f(*x);
                } else {
                    return f(x);
                }
            },
            v_);
    }

    std::optional<bool> as_bool() const;
    // An integer that fits; a double with no fraction that fits counts too.
    std::optional<std::int64_t> as_int() const;
    // Any number.
    std::optional<double> as_double() const;
    const std::string* as_text() const { return get_if<std::string>(); }
    const Array* as_array() const { return get_if<Array>(); }
    Array* as_array() { return get_if<Array>(); }
    const Object* as_object() const { return get_if<Object>(); }
    Object* as_object() { return get_if<Object>(); }
    const RecordId* as_record_id() const { return get_if<RecordId>(); }
    const Datetime* as_datetime() const { return get_if<Datetime>(); }
    const Uuid* as_uuid() const { return get_if<Uuid>(); }

    // The entry under the key of an object; NONE for a missing key or a value that is no object.
    const Value& operator[](std::string_view key) const;
    // The item at the index of an array; NONE when out of range or no array.
    const Value& operator[](std::size_t index) const;

    const Storage& storage() const { return v_; }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    static constexpr std::size_t kLastInPlace = 5;  // None … double

    template <class T>
    static Box<T> boxed(T v) {
        return Box<T>(std::move(v));
    }

    union {
        Storage v_{};
    };
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }
inline std::vector<Object::Entry>::const_iterator Object::begin() const { return entries_.begin(); }
inline std::vector<Object::Entry>::const_iterator Object::end() const { return entries_.end(); }
inline std::vector<Object::Entry>::iterator Object::begin() { return entries_.begin(); }
inline std::vector<Object::Entry>::iterator Object::end() { return entries_.end(); }

static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_destructible_v<std::variant_alternative_t<5, Value::Storage>>);

// SurrealQL text notation: 'text', 42, [1, 2], { a: 1 }, table:key, d'…', u'…', NONE, NULL.
// Used for diagnostics and for record keys that are neither text nor number.
std::string to_surql(const Value& value);

// The key of a record id in raw form: a text key unchanged, a number in decimal, a UUID
// hyphenated, anything else in SurrealQL notation.
std::string raw_key(const Value& key);

}  // namespace platform::surreal
