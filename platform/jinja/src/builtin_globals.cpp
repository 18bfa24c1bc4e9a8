// The global functions Jinja2 offers every template: range, dict, namespace, cycler, joiner.

#include <fmt/format.h>

#include "arguments.hpp"
#include "builtins.hpp"
#include "objects.hpp"
#include "platform/jinja/environment.hpp"

namespace platform::jinja {

namespace {

// range() builds its whole list in memory, so this cap bounds what one call can allocate. The
// error text below spells the number out, so change both together.
constexpr std::int64_t kMaxRange = 100000;

// Collects the integers first, then lets their count decide their meaning: one is the stop, two
// are start and stop, and a third is the step. For example, range(2, 10, 3) yields 2, 5, 8.
CallResult<Value> range(CallContext&, const Args& args) {
    std::int64_t start = 0, stop = 0, step = 1;
    std::vector<std::int64_t> ints;
    for (const auto& a : args.positional) {
        if (a.kind() != Value::Kind::Int) return std::unexpected(call_error("range() takes integer arguments"));
        ints.push_back(a.as_int());
    }
    if (ints.size() == 1) stop = ints[0];
    else if (ints.size() >= 2) {
        start = ints[0];
        stop = ints[1];
        if (ints.size() == 3) step = ints[2];
    }
    if (ints.empty() || ints.size() > 3) return std::unexpected(call_error("range() takes 1 to 3 arguments"));
    // A zero step would never move i towards stop.
    if (step == 0) return std::unexpected(call_error("range() arg 3 must not be zero"));
    List out;
    // The sign of step picks the comparison, so range(5, 0, -2) yields 5, 3, 1, while range(5, 0)
    // yields an empty list.
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        // Checked before appending, so exactly 100000 items succeed and the 100001st is an error.
        if (static_cast<std::int64_t>(out.size()) >= kMaxRange)
            return std::unexpected(call_error("range too big, the limit is 100000 items"));
        out.emplace_back(i);
    }
    return Value(std::move(out));
}

Map keyword_map(const Args& args) {
    Map map;
    for (const auto& kw : args.keyword) map.insert(std::string(kw.name), kw.value);
    return map;
}

// Holds its items and a position that moves only through the callable returned for "next" or
// "reset". Values share the object as const, hence the mutable position, and every holder of the
// same cycler sees it advance.
class Cycler : public Object {
public:
    explicit Cycler(List items) : items_(std::move(items)) {}
    std::string type_name() const override { return "Cycler"; }
    // Reading "current" leaves the position alone; "next" and "reset" hand back a Method that acts
    // when called.
    Value get_attr(std::string_view name) const override {
        if (name == "current") return items_.empty() ? Value::none() : items_[pos_];
        if (name == "next" || name == "reset") return Value(std::make_shared<const Method>(this, name == "next"));
        return {};
    }

private:
    class Method : public Object {
    public:
        Method(const Cycler* c, bool next) : cycler_(c), next_(next) {}
        std::string type_name() const override { return "method"; }
        bool callable() const override { return true; }
        CallResult<Value> call(CallContext&, const Args&) const override {
            if (!next_) {
                cycler_->pos_ = 0;
                return Value::none();
            }
            // Must come before the modulo below, which would otherwise divide by zero.
            if (cycler_->items_.empty()) return Value::none();
            // The item is taken before the position moves. With three items and position 2, the
            // call returns the last one and wraps to (2 + 1) % 3 = 0.
            Value v = cycler_->items_[cycler_->pos_];
            cycler_->pos_ = (cycler_->pos_ + 1) % cycler_->items_.size();
            return v;
        }

    private:
        const Cycler* cycler_;  // the method never outlives the expression that looked it up
        bool next_;
    };
    List items_;
    mutable std::size_t pos_ = 0;
};

// The first call returns an empty string and each later one the separator, so calling it before
// each of three items separates them without a leading separator.
class Joiner : public Object {
public:
    explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
    std::string type_name() const override { return "Joiner"; }
    bool callable() const override { return true; }
    CallResult<Value> call(CallContext&, const Args&) const override {
        if (!used_) {
            used_ = true;
            return Value("");
        }
        return Value(sep_);
    }

private:
    std::string sep_;
    mutable bool used_ = false;
};

}  // namespace

void add_builtin_globals(Environment& env) {
    env.add_function("range", range);
    env.add_function("dict", [](CallContext&, const Args& args) -> CallResult<Value> { return Value(keyword_map(args)); });
    // A map given as the first positional argument seeds the attributes before the keywords are
    // inserted.
    env.add_function("namespace", [](CallContext&, const Args& args) -> CallResult<Value> {
        Map attrs;
        if (!args.positional.empty() && args.positional[0].kind() == Value::Kind::Map) attrs = args.positional[0].as_map();
        for (const auto& kw : args.keyword) attrs.insert(std::string(kw.name), kw.value);
        return Value(std::make_shared<const NamespaceObject>(std::move(attrs)));
    });
    env.add_function("cycler", [](CallContext&, const Args& args) -> CallResult<Value> {
        // Copies the arguments into a list the cycler owns, since it is used after this call has
        // returned.
        return Value(std::make_shared<const Cycler>(List(args.positional.begin(), args.positional.end())));
    });
    env.add_function("joiner", [](CallContext&, const Args& args) -> CallResult<Value> {
        auto b = bind_args(args, std::array<std::string_view, 1>{"sep"}, "joiner");
        if (!b) return std::unexpected(b.error());
        return Value(std::make_shared<const Joiner>(b->has(0) ? b->get(0)->to_string() : ", "));
    });
}

}  // namespace platform::jinja
