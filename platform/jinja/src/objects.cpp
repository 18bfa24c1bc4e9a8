/*
 * Implements what templates see behind the loop variable and namespaces, plus the methods they can
 * call on maps and strings. Loop attributes are computed on request from the current index and the
 * item list, while cycle and changed come back as small callable objects bound to the loop.
 * Built-in methods are chosen by the kind of the value and then by name. Wrong arguments and
 * unknown method names are reported as a CallError without a source position.
 */
#include "objects.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace platform::jinja {

namespace {
CallError fail(std::string message) { return CallError{std::move(message), std::nullopt}; }
}  // namespace

// One class serves both loop.cycle and loop.changed, told apart by cycle_. A new instance is made
// at each attribute lookup, so anything to be remembered between calls must live in the
// LoopObject.
class LoopMethod : public Object {
public:
    LoopMethod(std::shared_ptr<const LoopObject> loop, bool cycle) : loop_(std::move(loop)), cycle_(cycle) {}
    std::string type_name() const override { return "method"; }
    bool callable() const override { return true; }
    CallResult<Value> call(CallContext&, const Args& args) const override {
        if (cycle_) {
            if (args.positional.empty()) return std::unexpected(fail("no items for cycling given"));
            // Wraps around the arguments: with three of them, index0 4 gives 4 % 3 = 1, the
            // second. The empty check above also prevents a modulo by zero.
            return args.positional[loop_->index0 % args.positional.size()];
        }
        // A single argument is compared as itself, several as one list, so changed(a, b) is true
        // when either differs from the last call.
        Value current = args.positional.size() == 1 ? args.positional[0] : Value(List(args.positional.begin(), args.positional.end()));
        // The flag makes the first call report a change whatever last_changed_ starts out as. Both
        // fields are updated through a pointer to const, so they have to stay mutable in
        // LoopObject.
        if (loop_->changed_seen_ && loop_->last_changed_ == current) return false;
        loop_->changed_seen_ = true;
        loop_->last_changed_ = current;
        return true;
    }

private:
    // Shared ownership keeps the loop alive for as long as a template holds on to the method.
    std::shared_ptr<const LoopObject> loop_;
    bool cycle_;
};

Value LoopObject::get_attr(std::string_view name) const {
    const List& items = items_.as_list();
    // Signed arithmetic lets the results become ordinary integer Values. With three items and
    // index0 1, index is 2, revindex is 2 and revindex0 is 1.
    auto length = static_cast<std::int64_t>(items.size());
    auto i = static_cast<std::int64_t>(index0);
    if (name == "index") return i + 1;
    if (name == "index0") return i;
    if (name == "revindex") return length - i;
    if (name == "revindex0") return length - i - 1;
    if (name == "first") return i == 0;
    if (name == "last") return i == length - 1;
    if (name == "length") return length;
    if (name == "depth") return 1;
    if (name == "depth0") return 0;
    // At either end of the loop the neighbour is an undefined value that carries the attribute
    // name, so no index outside the list is read.
    if (name == "previtem") return i > 0 ? items[index0 - 1] : Value::undefined("previtem", "LoopContext");
    if (name == "nextitem") return i + 1 < length ? items[index0 + 1] : Value::undefined("nextitem", "LoopContext");
    if (name == "cycle" || name == "changed")
        return Value(std::make_shared<const LoopMethod>(shared_from_this(), name == "cycle"));
    // An unknown attribute gives a default-constructed Value, not an error.
    return {};
}

std::string LoopObject::to_string() const {
    return fmt::format("<LoopContext {}/{}>", index0 + 1, items_.as_list().size());
}

Value NamespaceObject::get_attr(std::string_view name) const {
    if (const Value* v = attrs_.find(name)) return *v;
    return {};
}

std::string NamespaceObject::to_string() const {
    std::string out = "<Namespace ";
    // Wraps the attributes in a temporary Value to reuse the normal map representation.
    Value(attrs_).append_repr(out);
    out += '>';
    return out;
}

namespace {

// Fetches argument i as text, failing alike when it is absent or not a string. The view refers to
// the argument's own characters, so args must outlive it.
CallResult<std::string_view> text_arg(const Args& args, std::size_t i, std::string_view method) {
    if (i >= args.positional.size() || !args.positional[i].is_string())
        return std::unexpected(fail(fmt::format("{}() expects a text argument", method)));
    return args.positional[i].as_string();
}

// items, keys and values build complete lists in the map's own order, so the result doesn't follow
// the map afterwards.
CallResult<Value> map_method(const Map& map, std::string_view name, const Args& args) {
    if (name == "items") {
        List out;
        for (const auto& [k, v] : map) out.push_back(Value::tuple({Value(k), v}));
        return Value(std::move(out));
    }
    if (name == "keys") {
        List out;
        for (const auto& [k, v] : map) out.emplace_back(k);
        return Value(std::move(out));
    }
    if (name == "values") {
        List out;
        for (const auto& [k, v] : map) out.push_back(v);
        return Value(std::move(out));
    }
    if (name == "get") {
        auto key = text_arg(args, 0, "get");
        if (!key) return std::unexpected(key.error());
        // A key that is present wins even if its value is none; the second argument, or none
        // without one, is used only for a missing key.
        if (const Value* v = map.find(*key)) return *v;
        return args.positional.size() > 1 ? args.positional[1] : Value::none();
    }
    return std::unexpected(fail(fmt::format("'dict object' has no method '{}'", name)));
}

// Carries the safe flag of the source string over to the result, for methods that return a changed
// copy of it.
Value same_safety(const Value& original, std::string text) {
    return original.is_safe() ? Value::safe(std::move(text)) : Value(std::move(text));
}

CallResult<Value> string_method(const Value& s, std::string_view name, const Args& args) {
    std::string_view str = s.as_string();
    if (name == "startswith" || name == "endswith") {
        auto arg = text_arg(args, 0, name);
        if (!arg) return std::unexpected(arg.error());
        return name == "startswith" ? str.starts_with(*arg) : str.ends_with(*arg);
    }
    if (name == "lower") return same_safety(s, text::lower(str));
    if (name == "upper") return same_safety(s, text::upper(str));
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        // Only rstrip leaves the left side alone and only lstrip the right, so plain strip trims
        // both.
        bool left = name != "rstrip", right = name != "lstrip";
        if (!args.positional.empty() && args.positional[0].is_string())
            return same_safety(s, text::strip_chars(str, args.positional[0].as_string()));
        return same_safety(s, std::string(text::strip(str, left, right)));
    }
    if (name == "replace") {
        auto from = text_arg(args, 0, name);
        auto to = text_arg(args, 1, name);
        if (!from || !to) return std::unexpected(fail("replace() expects two text arguments"));
        std::string out;
        std::size_t pos = 0;
        // An empty pattern matches at pos without moving it, so the loop below would never end;
        // the text is returned unchanged.
        if (from->empty()) return s;
        while (true) {
            auto hit = str.find(*from, pos);
            if (hit == std::string_view::npos) break;
            out.append(str.substr(pos, hit - pos));
            out.append(*to);
            // Continues after the match in the original text, so replacements aren't searched
            // again: replacing "aa" with "b" in "aaa" gives "ba".
            pos = hit + from->size();
        }
        out.append(str.substr(pos));
        return same_safety(s, std::move(out));
    }
    if (name == "split") {
        List parts;
        // Without a separator, or with none, runs of whitespace divide the text and no empty parts
        // arise: " a  b " gives "a" and "b", and blank text gives an empty list.
        if (args.positional.empty() || args.positional[0].is_none()) {
            std::size_t i = 0;
            while (i < str.size()) {
                while (i < str.size() && text::is_space(static_cast<unsigned char>(str[i]))) ++i;
                std::size_t start = i;
                while (i < str.size() && !text::is_space(static_cast<unsigned char>(str[i]))) ++i;
                if (i > start) parts.emplace_back(std::string(str.substr(start, i - start)));
            }
            return Value(std::move(parts));
        }
        auto sep = text_arg(args, 0, name);
        if (!sep) return std::unexpected(sep.error());
        // Refused because an empty separator would match forever without advancing.
        if (sep->empty()) return std::unexpected(fail("empty separator"));
        std::size_t pos = 0;
        while (true) {
            auto hit = str.find(*sep, pos);
            if (hit == std::string_view::npos) break;
            parts.emplace_back(std::string(str.substr(pos, hit - pos)));
            pos = hit + sep->size();
        }
        // The tail is added even when empty, so the result has one part more than there are
        // separators: "a,,b" gives "a", "" and "b", and empty text gives one empty part.
        parts.emplace_back(std::string(str.substr(pos)));
        return Value(std::move(parts));
    }
    return std::unexpected(fail(fmt::format("'str object' has no method '{}'", name)));
}

}  // namespace

// Entry point for method calls on plain values. Maps and strings have methods here; any other kind
// gets an error naming its type.
CallResult<Value> call_builtin_method(const Value& object, std::string_view name, const Args& args) {
    if (object.kind() == Value::Kind::Map) return map_method(object.as_map(), name, args);
    if (object.is_string()) return string_method(object, name, args);
    return std::unexpected(fail(fmt::format("'{}' object has no method '{}'", object.type_name(), name)));
}

}  // namespace platform::jinja
