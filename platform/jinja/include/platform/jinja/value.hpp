#pragma once
// The values templates compute with: undefined (lenient), none, booleans, 64-bit integers,
// floats, texts (plain or safe for HTML), lists (and tuples), ordered maps and callable objects.
// A Value is cheap to copy: texts, lists, maps and objects are shared, immutable once built.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/jinja/error.hpp"

namespace platform::jinja {

class Value;
class Map;
class Object;
class CallContext;

using List = std::vector<Value>;

// Arguments of a filter, test or call: positional first, then keyword arguments in call order.
struct Kwarg;
struct Args {
    std::span<const Value> positional;
    std::span<const Kwarg> keyword;
};

class Value {
public:
    enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Map, Object };

    Value() = default;  // undefined
    static Value none();
    Value(bool b) : data_(b) {}
    Value(int i) : data_(std::int64_t{i}) {}
    Value(std::int64_t i) : data_(i) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(std::string s);
    Value(List items);
    Value(Map map);
    Value(std::shared_ptr<const Object> object) : data_(std::move(object)) {}

    // A text that is already HTML and is printed unescaped.
    static Value safe(std::string s);
    static Value tuple(List items);
    // An undefined value that remembers what was missing, for the error raised when something is
    // looked up in it. Both texts must outlive the value (names from a template, or literals).
    static Value undefined(std::string_view name, std::string_view owner = {});

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_undefined() const { return kind() == Kind::Undefined; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_safe() const;
    bool is_number() const { return kind() == Kind::Int || kind() == Kind::Float || kind() == Kind::Bool; }
    bool is_tuple() const;

    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    double as_float() const { return std::get<double>(data_); }
    // Integers, booleans and floats as a double.
    double to_double() const;
    std::string_view as_string() const;
    const List& as_list() const;
    const Map& as_map() const;
    const Object& as_object() const { return *std::get<std::shared_ptr<const Object>>(data_); }
    std::shared_ptr<const Object> object_ptr() const { return std::get<std::shared_ptr<const Object>>(data_); }
    // The error of looking something up in this undefined value.
    std::string undefined_message() const;

    // Python's truth: none, undefined, false, zero and empty texts, lists and maps are false.
    bool truthy() const;
    // The text `{{ value }}` prints before escaping (str() of the value in Python).
    std::string to_string() const;
    void append_to(std::string& out) const;
    // Python's repr(), as lists and maps print their items.
    void append_repr(std::string& out) const;
    std::string type_name() const;

    // A key of a map, an attribute of an object, or undefined.
    Value get_attr(std::string_view name) const;
    // A key, an index (negative from the end) or undefined; what `value[key]` yields.
    Value get_item(const Value& key) const;

    friend bool operator==(const Value& a, const Value& b);
    // Python's `is`: the same shared text, list, map or object; equal plain values.
    bool is_same(const Value& other) const;

private:
    struct Undefined {
        std::string_view name;
        std::string_view owner;
    };
    struct None {};
    struct Text {
        std::shared_ptr<const std::string> text;
        bool safe = false;
    };
    struct Sequence {
        std::shared_ptr<const List> items;
        bool tuple = false;
    };
    std::variant<Undefined, None, bool, std::int64_t, double, Text, Sequence, std::shared_ptr<const Map>,
                 std::shared_ptr<const Object>>
        data_;
};

struct Kwarg {
    std::string_view name;
    Value value;
};

// A map that keeps its keys in insertion order, as Python's dict does.
class Map {
public:
    Map() = default;
    Map(std::initializer_list<std::pair<std::string, Value>> items);

    // Replaces the value of a key already present, keeping its place.
    void insert(std::string key, Value value);
    const Value* find(std::string_view key) const;
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::pair<std::string, Value>> items_;
    // Built once a map grows past a few keys; small maps are searched in order.
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// The error of a filter, test or function, before the renderer adds the template and line;
// `located` carries an error that already has them (raised inside a macro body).
struct CallError {
    std::string message;
    std::optional<Error> located;
};

template <class T>
using CallResult = std::expected<T, CallError>;

// Something a template can call or look into: macros, cycler, joiner, the loop variable.
class Object {
public:
    virtual ~Object() = default;
    virtual std::string type_name() const = 0;
    virtual Value get_attr(std::string_view) const { return {}; }
    virtual bool callable() const { return false; }
    virtual CallResult<Value> call(CallContext&, const Args&) const {
        return std::unexpected(CallError{"'" + type_name() + "' object is not callable"});
    }
    virtual std::string to_string() const { return "<" + type_name() + ">"; }
};

}  // namespace platform::jinja
