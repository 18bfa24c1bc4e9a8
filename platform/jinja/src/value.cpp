/*
 * Implements the template engine's dynamic value and its string-keyed map. Strings, lists and maps
 * sit behind shared pointers to const data, so copying a Value shares the contents. Most methods
 * switch on kind(), and the typed accessors return an empty or zero result for a kind they don't
 * match. Lookups that miss return a default Value instead of throwing. Printing and equality
 * recurse through nested lists and maps, and maps rely on Map::find for both lookup and duplicate
 * handling.
 */
#include "platform/jinja/value.hpp"

#include <fmt/format.h>

#include <optional>

#include "text.hpp"

namespace platform::jinja {

namespace {
// as_list and as_map return references, so they need an object that outlives the call when the
// value is of another kind.
const List kEmptyList;
const Map kEmptyMap;

// Python's index rule: negative counts from the end; out of range is none.
std::optional<std::size_t> resolve_index(std::int64_t index, std::size_t size) {
    // The size is made signed so that a negative index can be added to it. With size 3, -1 becomes
    // 2, while -4 becomes -1 and is rejected.
    auto n = static_cast<std::int64_t>(size);
    if (index < 0) index += n;
    if (index < 0 || index >= n) return std::nullopt;
    return static_cast<std::size_t>(index);
}
}  // namespace

Value Value::none() {
    Value v;
    v.data_ = None{};
    return v;
}

// The flag beside the pointer is what is_safe reads; text built this way is unmarked, and only
// Value::safe sets it.
Value::Value(std::string s) : data_(Text{std::make_shared<const std::string>(std::move(s)), false}) {}
// Lists and tuples share one representation and one Kind; the false here means list. Code that
// must tell them apart has to ask is_tuple.
Value::Value(List items) : data_(Sequence{std::make_shared<const List>(std::move(items)), false}) {}
Value::Value(Map map) : data_(std::make_shared<const Map>(std::move(map))) {}

Value Value::safe(std::string s) {
    Value v;
    v.data_ = Text{std::make_shared<const std::string>(std::move(s)), true};
    return v;
}

Value Value::tuple(List items) {
    Value v;
    v.data_ = Sequence{std::make_shared<const List>(std::move(items)), true};
    return v;
}

Value Value::undefined(std::string_view name, std::string_view owner) {
    Value v;
    v.data_ = Undefined{name, owner};
    return v;
}

bool Value::is_safe() const {
    auto* t = std::get_if<Text>(&data_);
    return t && t->safe;
}

bool Value::is_tuple() const {
    auto* s = std::get_if<Sequence>(&data_);
    return s && s->tuple;
}

// Every kind that isn't a number gives 0.0, so a caller that must tell this from a real zero has
// to check the kind first.
double Value::to_double() const {
    switch (kind()) {
        case Kind::Bool: return as_bool() ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(as_int());
        case Kind::Float: return as_float();
        default: return 0.0;
    }
}

// The view points into the shared string, so it must not outlive the last Value holding that
// string.
std::string_view Value::as_string() const {
    auto* t = std::get_if<Text>(&data_);
    return t ? std::string_view(*t->text) : std::string_view();
}

const List& Value::as_list() const {
    auto* s = std::get_if<Sequence>(&data_);
    return s ? *s->items : kEmptyList;
}

const Map& Value::as_map() const {
    auto* m = std::get_if<std::shared_ptr<const Map>>(&data_);
    return m ? **m : kEmptyMap;
}

// The wording depends on what was recorded: with name "x" and no owner it is "'x' is undefined",
// and with owner "user" it is "'user' has no attribute 'x'".
std::string Value::undefined_message() const {
    auto* u = std::get_if<Undefined>(&data_);
    if (!u || u->name.empty()) return "value is undefined";
    if (u->owner.empty()) return fmt::format("'{}' is undefined", u->name);
    return fmt::format("'{}' has no attribute '{}'", u->owner, u->name);
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::Undefined:
        case Kind::None: return false;
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        // NaN compares unequal to zero, so it counts as true, as in Python.
        case Kind::Float: return as_float() != 0.0;
        case Kind::String: return !as_string().empty();
        case Kind::List: return !as_list().empty();
        case Kind::Map: return !as_map().empty();
        case Kind::Object: return true;
    }
    return false;
}

std::string Value::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

// This is the text a value shows on its own, as with Python's str(). It differs from append_repr
// for strings, written without quotes or escapes, and for undefined, which adds nothing.
void Value::append_to(std::string& out) const {
    switch (kind()) {
        case Kind::Undefined: return;
        case Kind::String: out += as_string(); return;
        case Kind::Object: out += as_object().to_string(); return;
        default: append_repr(out);
    }
}

// Elements inside containers go through this form too, so a list holding the string a prints as
// ['a'] even when reached from append_to.
void Value::append_repr(std::string& out) const {
    switch (kind()) {
        case Kind::Undefined: out += "Undefined"; return;
        case Kind::None: out += "None"; return;
        case Kind::Bool: out += as_bool() ? "True" : "False"; return;
        case Kind::Int: out += fmt::format_int(as_int()).c_str(); return;
        case Kind::Float: out += text::format_float(as_float()); return;
        case Kind::String:
            if (is_safe()) {
                out += "Markup(";
                text::append_string_repr(as_string(), out);
                out += ')';
            } else {
                text::append_string_repr(as_string(), out);
            }
            return;
        case Kind::List: {
            bool tuple = is_tuple();
            out += tuple ? '(' : '[';
            const auto& items = as_list();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                items[i].append_repr(out);
            }
            // A one-item tuple needs the trailing comma, "(1,)", to differ from a parenthesised
            // value. An empty one prints as "()".
            if (tuple && items.size() == 1) out += ',';
            out += tuple ? ')' : ']';
            return;
        }
        case Kind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : as_map()) {
                if (!first) out += ", ";
                first = false;
                text::append_string_repr(key, out);
                out += ": ";
                value.append_repr(out);
            }
            out += '}';
            return;
        }
        case Kind::Object: out += as_object().to_string(); return;
    }
}

std::string Value::type_name() const {
    switch (kind()) {
        case Kind::Undefined: return "Undefined";
        case Kind::None: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return is_safe() ? "Markup" : "str";
        case Kind::List: return is_tuple() ? "tuple" : "list";
        case Kind::Map: return "dict";
        case Kind::Object: return as_object().type_name();
    }
    return "object";
}

// Only maps and objects have attributes here. For a map, an attribute is simply an entry with that
// key, so this matches get_item with a string key.
Value Value::get_attr(std::string_view name) const {
    if (kind() == Kind::Map) {
        if (const Value* v = as_map().find(name)) return *v;
        return {};
    }
    if (kind() == Kind::Object) return as_object().get_attr(name);
    return {};
}

Value Value::get_item(const Value& key) const {
    switch (kind()) {
        case Kind::Map:
            if (key.is_string()) {
                if (const Value* v = as_map().find(key.as_string())) return *v;
            } else if (key.kind() == Kind::Int || key.kind() == Kind::Float || key.kind() == Kind::Bool) {
                // Template maps come from JSON, whose keys are texts; 1 finds "1".
                std::string k = key.to_string();
                // The key is the printed form of the number, so 1.0 looks up "1.0" rather than
                // "1", and a true key looks up "True".
                if (const Value* v = as_map().find(k)) return *v;
            }
            return {};
        case Kind::List:
            if (key.kind() == Kind::Int || key.kind() == Kind::Bool) {
                const auto& items = as_list();
                // A boolean indexes as 0 or 1, so true picks the second item.
                auto index = key.kind() == Kind::Bool ? std::int64_t{key.as_bool()} : key.as_int();
                if (auto i = resolve_index(index, items.size())) return items[*i];
            }
            return {};
        case Kind::String:
            if (key.kind() == Kind::Int) {
                std::vector<std::size_t> offsets;
                auto s = as_string();
                text::code_point_offsets(s, offsets);
                // Indexing counts code points. For "aé" the offsets are 0, 1, 3, so the size is 2,
                // index -1 resolves to 1, and bytes 1 to 3 are returned. The offsets are rebuilt
                // on each call, so the cost grows with the whole string.
                if (auto i = resolve_index(key.as_int(), offsets.size() - 1))
                    return Value(std::string(s.substr(offsets[*i], offsets[*i + 1] - offsets[*i])));
            }
            return {};
        case Kind::Object:
            if (key.is_string()) return as_object().get_attr(key.as_string());
            return {};
        default: return {};
    }
}

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    // Numbers are compared before the kinds are, so that true, 1 and 1.0 are all equal.
    if (a.is_number() && b.is_number()) {
        // Two integers are compared as integers because a double can't hold them all:
        // 9007199254740993 would round to 9007199254740992 and match it. A float on either side
        // makes the comparison use doubles.
        if (a.kind() != K::Float && b.kind() != K::Float) {
            auto ai = a.kind() == K::Bool ? std::int64_t{a.as_bool()} : a.as_int();
            auto bi = b.kind() == K::Bool ? std::int64_t{b.as_bool()} : b.as_int();
            return ai == bi;
        }
        return a.to_double() == b.to_double();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Undefined:
        case K::None: return true;
        // Only the text counts, so a safe string equals a plain one with the same characters.
        case K::String: return a.as_string() == b.as_string();
        case K::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            // As in Python, a tuple never equals a list, even with the same items.
            if (a.is_tuple() != b.is_tuple() || x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case K::Map: {
            const auto& x = a.as_map();
            const auto& y = b.as_map();
            // Keys are unique within a Map, so equal sizes plus a match for each key of x prove
            // that y has no extra keys. Insertion order plays no part.
            if (x.size() != y.size()) return false;
            for (const auto& [key, value] : x) {
                const Value* other = y.find(key);
                if (!other || !(*other == value)) return false;
            }
            return true;
        }
        case K::Object: return a.object_ptr() == b.object_ptr();
        default: return false;
    }
}

// Tests identity rather than equality: strings, lists and maps must share the same storage, so two
// separately built equal lists are not the same. The kind check comes first, which separates 1
// from 1.0 and also keeps the std::get calls from throwing.
bool Value::is_same(const Value& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::String: return std::get<Text>(data_).text == std::get<Text>(other.data_).text;
        case Kind::List: return std::get<Sequence>(data_).items == std::get<Sequence>(other.data_).items;
        case Kind::Map: return std::get<std::shared_ptr<const Map>>(data_) == std::get<std::shared_ptr<const Map>>(other.data_);
        case Kind::Object: return object_ptr() == other.object_ptr();
        default: return *this == other;
    }
}

// Going through insert means a repeated key keeps its first position but takes the last value.
Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
    for (const auto& [k, v] : items) insert(k, v);
}

namespace {
// Below this size a linear scan is used and index_ stays empty. insert and find must agree on this
// limit, or find would consult an index that was never filled.
constexpr std::size_t kIndexedFrom = 12;
}

void Map::insert(std::string key, Value value) {
    if (const Value* existing = find(key)) {
        // Overwriting in place leaves the key and its position alone, so index_ needs no update.
        const_cast<Value&>(*existing) = std::move(value);
        return;
    }
    items_.emplace_back(std::move(key), std::move(value));
    // On reaching the limit, all the entries so far are indexed at once; after that each insert
    // adds only its own. The index holds positions in items_, which stay correct because entries
    // are only appended.
    if (items_.size() == kIndexedFrom) {
        for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    } else if (items_.size() > kIndexedFrom) {
        index_.emplace(items_.back().first, items_.size() - 1);
    }
}

// Returns null when the key is absent. The pointer leads to the stored value itself, so a later
// insert with the same key changes what it points to.
const Value* Map::find(std::string_view key) const {
    if (items_.size() >= kIndexedFrom) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    for (const auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

}  // namespace platform::jinja
