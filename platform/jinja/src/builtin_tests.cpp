// The tests of `x is name`, as Jinja2 has them.

#include <fmt/format.h>

#include <cctype>

#include "arguments.hpp"
#include "builtins.hpp"
#include "operators.hpp"
#include "platform/jinja/environment.hpp"

namespace platform::jinja {

namespace {

using K = Value::Kind;

// Adapts a plain predicate to the Test signature, ignoring context and arguments. The parameter is
// a function pointer, so lambdas passed here cannot capture anything.
Test simple(bool (*predicate)(const Value&)) {
    return [predicate](CallContext&, const Value& v, const Args&) -> CallResult<bool> { return predicate(v); };
}

// Picks the operand of a one-argument test: the first positional argument, or else the first
// keyword's value whatever its name. The result points into args, so it must not be kept after the
// call.
CallResult<const Value*> other(const Args& args, std::string_view test) {
    if (args.positional.empty() && args.keyword.empty())
        return std::unexpected(call_error(fmt::format("test '{}' needs an argument", test)));
    return args.positional.empty() ? &args.keyword[0].value : &args.positional[0];
}

// The returned test keeps name as a view for its error message, so the characters must outlive the
// test; the string literals passed below do.
Test comparing(CompareOp op, std::string_view name) {
    return [op, name](CallContext&, const Value& v, const Args& args) -> CallResult<bool> {
        auto b = other(args, name);
        if (!b) return std::unexpected(b.error());
        return apply_compare(op, v, **b);
    };
}

// True when the string has at least one lowercase letter and no uppercase one: "abc1" passes,
// while "aBc", "123" and the empty string do not.
bool is_lower(const Value& v) {
    if (!v.is_string()) return false;
    bool cased = false;
    // unsigned char matters here: the cctype functions are undefined for negative values other
    // than EOF, which a signed char can hold.
    for (unsigned char c : v.as_string()) {
        if (std::isupper(c)) return false;
        cased = cased || std::islower(c);
    }
    return cased;
}

// Mirror of is_lower: "ABC1" passes, "ABc" and "123" do not.
bool is_upper(const Value& v) {
    if (!v.is_string()) return false;
    bool cased = false;
    for (unsigned char c : v.as_string()) {
        if (std::islower(c)) return false;
        cased = cased || std::isupper(c);
    }
    return cased;
}

}  // namespace

void add_builtin_tests(Environment& env) {
    env.add_test("defined", simple([](const Value& v) { return !v.is_undefined(); }));
    env.add_test("undefined", simple([](const Value& v) { return v.is_undefined(); }));
    env.add_test("none", simple([](const Value& v) { return v.is_none(); }));
    env.add_test("boolean", simple([](const Value& v) { return v.kind() == K::Bool; }));
    // The kind check comes first, so as_bool() is only reached for a Bool and an integer 1 is not
    // "true".
    env.add_test("true", simple([](const Value& v) { return v.kind() == K::Bool && v.as_bool(); }));
    env.add_test("false", simple([](const Value& v) { return v.kind() == K::Bool && !v.as_bool(); }));
    // Bool is a separate kind, so a boolean does not count as an integer here, though "odd" and
    // "even" below accept one.
    env.add_test("integer", simple([](const Value& v) { return v.kind() == K::Int; }));
    env.add_test("float", simple([](const Value& v) { return v.kind() == K::Float; }));
    env.add_test("number", simple([](const Value& v) { return v.is_number(); }));
    env.add_test("string", simple([](const Value& v) { return v.is_string(); }));
    env.add_test("mapping", simple([](const Value& v) { return v.kind() == K::Map; }));
    env.add_test("sequence", simple([](const Value& v) { return v.kind() == K::List || v.is_string() || v.kind() == K::Map; }));
    // Accepts the same kinds as "sequence", plus undefined values.
    env.add_test("iterable", simple([](const Value& v) { return v.kind() == K::List || v.is_string() || v.kind() == K::Map || v.is_undefined(); }));
    env.add_test("callable", simple([](const Value& v) { return v.kind() == K::Object && v.as_object().callable(); }));
    env.add_test("escaped", simple([](const Value& v) { return v.is_safe(); }));
    env.add_test("lower", simple(is_lower));
    env.add_test("upper", simple(is_upper));
    // Builds both parity tests from one body. Booleans count as 0 or 1, and other non-integers are
    // an error rather than false.
    auto parity = [](bool odd) {
        return [odd](CallContext&, const Value& v, const Args&) -> CallResult<bool> {
            if (v.kind() != K::Int && v.kind() != K::Bool) return std::unexpected(call_error(fmt::format("'{}' is not an integer", v.type_name())));
            std::int64_t i = v.kind() == K::Bool ? v.as_bool() : v.as_int();
            // Compares with zero because C++ remainders take the sign of the dividend: -3 % 2 is
            // -1, which still counts as odd.
            return (i % 2 != 0) == odd;
        };
    };
    env.add_test("odd", parity(true));
    env.add_test("even", parity(false));
    // Takes the remainder through the shared Mod operator, so its errors are passed on. 9 by 3
    // leaves 0, which is falsy, so the test holds; 10 by 3 leaves 1 and it fails.
    env.add_test("divisibleby", [](CallContext&, const Value& v, const Args& args) -> CallResult<bool> {
        auto b = other(args, "divisibleby");
        if (!b) return std::unexpected(b.error());
        auto r = apply_binary(BinaryOp::Mod, v, **b);
        if (!r) return std::unexpected(r.error());
        return !r->truthy();
    });
    // Asks is_same() rather than going through the Eq comparison that "eq" uses.
    env.add_test("sameas", [](CallContext&, const Value& v, const Args& args) -> CallResult<bool> {
        auto b = other(args, "sameas");
        if (!b) return std::unexpected(b.error());
        return v.is_same(**b);
    });
    // The tested value is the left operand and the argument is the container searched.
    env.add_test("in", [](CallContext&, const Value& v, const Args& args) -> CallResult<bool> {
        auto b = other(args, "in");
        if (!b) return std::unexpected(b.error());
        return apply_compare(CompareOp::In, v, **b);
    });
    // Aliases share one operator but are registered separately, so an error names the spelling
    // used. Only the first entry spells out std::pair, which fixes the element type for the braced
    // entries after it.
    for (auto [name, op] : {std::pair{"eq", CompareOp::Eq}, {"equalto", CompareOp::Eq}, {"==", CompareOp::Eq},
                            {"ne", CompareOp::Ne}, {"!=", CompareOp::Ne}, {"lt", CompareOp::Lt}, {"lessthan", CompareOp::Lt},
                            {"<", CompareOp::Lt}, {"le", CompareOp::Le}, {"<=", CompareOp::Le}, {"gt", CompareOp::Gt},
                            {"greaterthan", CompareOp::Gt}, {">", CompareOp::Gt}, {"ge", CompareOp::Ge}, {">=", CompareOp::Ge}})
        env.add_test(name, comparing(op, name));
    // Looks the name up in the environment when the test runs, not at registration, so filters
    // added later are found too. A value that is not a string gives false, not an error.
    env.add_test("filter", [](CallContext& ctx, const Value& v, const Args&) -> CallResult<bool> {
        return v.is_string() && ctx.environment().find_filter(v.as_string()) != nullptr;
    });
    env.add_test("test", [](CallContext& ctx, const Value& v, const Args&) -> CallResult<bool> {
        return v.is_string() && ctx.environment().find_test(v.as_string()) != nullptr;
    });
}

}  // namespace platform::jinja
