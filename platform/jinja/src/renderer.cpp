// The tree-walking renderer.

#include <fmt/format.h>

#include <array>

#include "objects.hpp"
#include "operators.hpp"
#include "render_state.hpp"
#include "text.hpp"

namespace platform::jinja {

namespace {

// Failures inside the renderer carry a full Error with template name and line. Functions called
// from templates report a CallError instead, which call_error turns into an Error at the call
// site.
template <class T>
using Result = std::expected<T, Error>;

// One limit for nested object calls and nested includes together, since both count in s_.depth.
// With 200 levels open, the next one raises the count to 201 and fails.
constexpr int kMaxDepth = 200;
// Applies to positional and keyword arguments separately: 8 of each fit, and a ninth of either
// kind is an error.
constexpr std::size_t kMaxArgs = 8;

// Walks the syntax tree: run takes a template and its parents in turn, exec and exec_node carry
// out statements, eval computes expressions and write appends results to the output. The class
// holds nothing but a reference to the RenderState, so any number of Renderer objects can work on
// the same rendering. Whatever pushes a frame here pops it on the error path too, which lets
// callers rely on the frame stack being as they left it.
class Renderer {
public:
    explicit Renderer(RenderState& s) : s_(s) {}

    // The name comes from the template in s_.current, so an error has to be built while current is
    // still the template that owns the line.
    Error error(ErrorKind kind, std::string message, std::size_t line) const {
        return Error{kind, std::move(message), s_.current ? s_.current->name : std::string(), line};
    }
    // An error that already has a location, such as one raised in a macro body, keeps it.
    // Otherwise the message gets the line of the call and the current template.
    Error call_error(CallError e, std::size_t line) const {
        if (e.located) return std::move(*e.located);
        return error(ErrorKind::Call, std::move(e.message), line);
    }
    Error undefined_error(const Value& v, std::size_t line) const {
        return error(ErrorKind::Undefined, v.undefined_message(), line);
    }

    // ---- variables ----

    const Value* lookup(std::string_view name) const {
        // Searches from the innermost frame outwards, then the context, then the environment's
        // globals, and returns null if nothing matches. The result may point into s_.vars, so it
        // must be used or copied before anything adds or removes variables.
        auto f = static_cast<std::int32_t>(s_.frames.size()) - 1;
        bool globals_only = false;
        while (f >= 0) {
            std::size_t begin = s_.frames[static_cast<std::size_t>(f)].begin;
            // The innermost frame has no successor, so it ends at the end of vars. With begins 0,
            // 2 and 5 and six variables, frame 1 covers [2, 5) and frame 2 covers [5, 6).
            std::size_t end = static_cast<std::size_t>(f) + 1 < s_.frames.size() ? s_.frames[static_cast<std::size_t>(f) + 1].begin : s_.vars.size();
            // Going backwards lets the latest binding win when a frame holds a name twice, which
            // happens where code pushes to vars directly, as for "loop", "varargs" and "kwargs".
            for (std::size_t i = end; i > begin; --i)
                if (s_.vars[i - 1].name == name) return &s_.vars[i - 1].value;
            std::int32_t resume = s_.frames[static_cast<std::size_t>(f)].resume;
            // Skips the outer frames and also the caller's context, so that only the environment's
            // globals remain.
            if (resume == kGlobalsOnly) {
                globals_only = true;
                break;
            }
            // A resume index is followed only if it lies below f; otherwise the search takes the
            // next frame down. Either way f shrinks, so the loop ends.
            f = resume >= 0 && resume < f ? resume : f - 1;
        }
        if (!globals_only && s_.context.kind() == Value::Kind::Map)
            if (const Value* v = s_.context.as_map().find(name)) return v;
        return s_.env.find_global(name);
    }

    // Writes to the innermost frame only and never to an outer one: setting x inside a loop body
    // creates a loop-local x, and the outer x has its old value again once the loop's frame is
    // popped. Needs at least one frame on the stack.
    void assign(std::string_view name, Value value) {
        std::size_t begin = s_.frames.back().begin;
        for (std::size_t i = begin; i < s_.vars.size(); ++i) {
            if (s_.vars[i].name == name) {
                s_.vars[i].value = std::move(value);
                return;
            }
        }
        s_.vars.push_back({name, std::move(value)});
    }

    // The new frame starts at the current end of vars and is empty. The argument becomes its
    // resume: a frame index, kNoBarrier or kGlobalsOnly.
    void push_frame(std::int32_t resume) {
        s_.frames.push_back({static_cast<std::uint32_t>(s_.vars.size()), resume});
    }
    // Cutting vars back to the frame's begin destroys every variable bound since the matching
    // push_frame, so pushes and pops must nest strictly.
    void pop_frame() {
        s_.vars.resize(s_.frames.back().begin);
        s_.frames.pop_back();
    }

    // Handles three kinds of target: an attribute of a namespace object, a single name, and a list
    // of names to unpack into. The first changes the object itself, so unlike a plain name it can
    // carry a value out of a loop body.
    Result<void> assign_target(const Target& target, const Value& value, std::size_t line) {
        if (!target.attribute.empty()) {
            const Value* ns = lookup(target.names[0]);
            const auto* object = ns && ns->kind() == Value::Kind::Object ? dynamic_cast<const NamespaceObject*>(&ns->as_object()) : nullptr;
            if (!object) return std::unexpected(error(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object", line));
            object->set(target.attribute, value);
            return {};
        }
        if (!target.unpack) {
            assign(target.names[0], value);
            return {};
        }
        auto items = iterate(value);
        if (!items) return std::unexpected(call_error(items.error(), line));
        const auto& list = items->as_list();
        // The count is checked before the first assignment, so a failed unpack binds nothing.
        // Unpacking three items into two names reports too many values, one item into two names
        // reports not enough.
        if (list.size() != target.names.size()) {
            auto message = list.size() > target.names.size()
                               ? fmt::format("too many values to unpack (expected {})", target.names.size())
                               : fmt::format("not enough values to unpack (expected {}, got {})", target.names.size(), list.size());
            return std::unexpected(error(ErrorKind::InvalidOperation, message, line));
        }
        for (std::size_t i = 0; i < list.size(); ++i) assign(target.names[i], list[i]);
        return {};
    }

    // ---- expressions ----

    struct ArgValues {
        // Fixed arrays keep the argument slots inside this object. args() hands out pointers into
        // them, so the object must outlive the call that uses them.
        std::array<Value, kMaxArgs> positional;
        std::array<Kwarg, kMaxArgs> keyword;
        std::size_t npos = 0, nkw = 0;
        Args args() const { return {{positional.data(), npos}, {keyword.data(), nkw}}; }
    };

    // Evaluates positional arguments first, then keyword ones, each from left to right, and stops
    // at the first error. The limit is tested up front, so a call with too many arguments
    // evaluates none of them.
    Result<void> eval_args(const CallArgs& call, ArgValues& out, std::size_t line, const Value* first = nullptr) {
        if (call.positional.size() + (first ? 1 : 0) > kMaxArgs || call.keyword.size() > kMaxArgs)
            return std::unexpected(error(ErrorKind::InvalidOperation, "too many arguments", line));
        if (first) out.positional[out.npos++] = *first;
        for (const auto& e : call.positional) {
            auto v = eval(*e);
            if (!v) return std::unexpected(v.error());
            out.positional[out.npos++] = std::move(*v);
        }
        for (const auto& [name, e] : call.keyword) {
            auto v = eval(*e);
            if (!v) return std::unexpected(v.error());
            out.keyword[out.nkw++] = Kwarg{name, std::move(*v)};
        }
        return {};
    }

    // Dispatches on the node kind, and the static casts rely on kind matching the node's real
    // type. An unknown name is no error here: it yields an undefined value that remembers the
    // name, and the failure comes only when something like attribute access or a call needs a real
    // value.
    Result<Value> eval(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Const: return static_cast<const ConstExpr&>(e).value;
            case ExprKind::Name: {
                const auto& n = static_cast<const NameExpr&>(e);
                if (const Value* v = lookup(n.name)) return *v;
                return Value::undefined(n.name);
            }
            case ExprKind::Attr: return eval_attr(static_cast<const AttrExpr&>(e));
            case ExprKind::Item: return eval_item(static_cast<const ItemExpr&>(e));
            case ExprKind::Slice: return eval_slice(static_cast<const SliceExpr&>(e));
            case ExprKind::Call: return eval_call(static_cast<const CallExpr&>(e));
            case ExprKind::MethodCall: return eval_method(static_cast<const MethodCallExpr&>(e));
            case ExprKind::SuperCall: return eval_super(e.line);
            case ExprKind::Filter: return eval_filter(static_cast<const FilterExpr&>(e));
            case ExprKind::Test: return eval_test(static_cast<const TestExpr&>(e));
            case ExprKind::Unary: {
                const auto& u = static_cast<const UnaryExpr&>(e);
                auto v = eval(*u.operand);
                if (!v) return v;
                auto r = apply_unary(u.op, *v);
                if (!r) return std::unexpected(call_error(r.error(), e.line));
                return std::move(*r);
            }
            case ExprKind::Binary: return eval_binary(static_cast<const BinaryExpr&>(e));
            case ExprKind::Concat: return eval_concat(static_cast<const ConcatExpr&>(e));
            case ExprKind::Compare: return eval_compare(static_cast<const CompareExpr&>(e));
            case ExprKind::Cond: {
                const auto& c = static_cast<const CondExpr&>(e);
                auto test = eval(*c.test);
                if (!test) return test;
                // Only the chosen branch is evaluated, so an error in the other one does not
                // surface.
                if (test->truthy()) return eval(*c.then);
                if (c.otherwise) return eval(*c.otherwise);
                return Value();
            }
            case ExprKind::ListLit: {
                const auto& l = static_cast<const ListExpr&>(e);
                List items;
                items.reserve(l.items.size());
                for (const auto& item : l.items) {
                    auto v = eval(*item);
                    if (!v) return v;
                    items.push_back(std::move(*v));
                }
                return l.tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
            }
            case ExprKind::DictLit: {
                const auto& d = static_cast<const DictExpr&>(e);
                Map map;
                for (const auto& [k, v] : d.items) {
                    auto key = eval(*k);
                    if (!key) return key;
                    auto value = eval(*v);
                    if (!value) return value;
                    // Keys are stored as text, so the integer 1 and the string '1' give the same
                    // key.
                    map.insert(key->to_string(), std::move(*value));
                }
                return Value(std::move(map));
            }
        }
        return Value();
    }

    // A missing attribute gives undefined, while taking an attribute of an undefined value is an
    // error. In a.b.c with a defined and b missing, a.b evaluates to undefined and the step to c
    // fails.
    Result<Value> eval_attr(const AttrExpr& a) {
        auto object = eval(*a.object);
        if (!object) return object;
        switch (object->kind()) {
            case Value::Kind::Undefined: return std::unexpected(undefined_error(*object, a.line));
            case Value::Kind::Map:
                if (const Value* v = object->as_map().find(a.name)) return *v;
                return Value::undefined(a.name, "dict object");
            case Value::Kind::Object: {
                Value v = object->as_object().get_attr(a.name);
                if (v.is_undefined()) return Value::undefined(a.name, "object");
                return v;
            }
            default: return Value::undefined(a.name, attribute_owner(*object));
        }
    }

    Result<Value> eval_item(const ItemExpr& i) {
        auto object = eval(*i.object);
        if (!object) return object;
        if (object->is_undefined()) return std::unexpected(undefined_error(*object, i.line));
        auto key = eval(*i.key);
        if (!key) return key;
        Value v = object->get_item(*key);
        // For a literal string key the undefined value is rebuilt with the key and a description
        // of the owner, which gives a later error message something to name.
        if (v.is_undefined() && i.key->kind == ExprKind::Const && key->is_string())
            return Value::undefined(static_cast<const ConstExpr&>(*i.key).value.as_string(), attribute_owner(*object));
        return v;
    }

    Result<Value> eval_slice(const SliceExpr& sl) {
        auto object = eval(*sl.object);
        if (!object) return object;
        // An omitted part becomes none: a slice written as 1: passes 1, none, none to slice_value.
        Value bounds[3];
        const ExprPtr* parts[3] = {&sl.start, &sl.stop, &sl.step};
        for (int k = 0; k < 3; ++k) {
            if (!*parts[k]) {
                bounds[k] = Value::none();
                continue;
            }
            auto v = eval(**parts[k]);
            if (!v) return v;
            bounds[k] = std::move(*v);
        }
        auto r = slice_value(*object, bounds[0], bounds[1], bounds[2]);
        if (!r) return std::unexpected(call_error(r.error(), sl.line));
        return std::move(*r);
    }

    // Shared by plain calls and method calls. The callee is checked before the arguments are
    // evaluated, so calling something that is not callable reports that rather than an error in an
    // argument. The name only serves the message and may be empty, in which case the type name is
    // used.
    Result<Value> call_value(const Value& callee, const CallArgs& call, std::size_t line, std::string_view name) {
        if (callee.is_undefined()) return std::unexpected(undefined_error(callee, line));
        if (callee.kind() != Value::Kind::Object || !callee.as_object().callable())
            return std::unexpected(error(ErrorKind::InvalidOperation, fmt::format("'{}' is not callable", name.empty() ? callee.type_name() : std::string(name)), line));
        ArgValues args;
        if (auto r = eval_args(call, args, line); !r) return std::unexpected(r.error());
        // Counts after the arguments are done, so calls nested in arguments do not add to the
        // depth of this one. The matching decrement runs whether or not the call succeeds.
        if (++s_.depth > kMaxDepth) return std::unexpected(error(ErrorKind::InvalidOperation, "recursion limit exceeded", line));
        CallContext ctx(s_);
        auto r = callee.as_object().call(ctx, args.args());
        --s_.depth;
        if (!r) return std::unexpected(call_error(std::move(r.error()), line));
        return std::move(*r);
    }

    Result<Value> eval_call(const CallExpr& c) {
        auto callee = eval(*c.callee);
        if (!callee) return callee;
        std::string_view name = c.callee->kind == ExprKind::Name ? std::string_view(static_cast<const NameExpr&>(*c.callee).name) : std::string_view();
        return call_value(*callee, c.args, c.line, name);
    }

    // Decides between a stored callable and a built-in method. For an object the attribute is the
    // only candidate. For a map an entry of kind Object takes precedence; any other entry of that
    // name is ignored and the built-in method is tried, so a data key does not hide a method of
    // the same name.
    Result<Value> eval_method(const MethodCallExpr& m) {
        auto object = eval(*m.object);
        if (!object) return object;
        if (object->is_undefined()) return std::unexpected(undefined_error(*object, m.line));
        if (object->kind() == Value::Kind::Map) {
            const Value* member = object->as_map().find(m.name);
            if (member && member->kind() == Value::Kind::Object) return call_value(*member, m.args, m.line, m.name);
        }
        if (object->kind() == Value::Kind::Object) {
            Value member = object->as_object().get_attr(m.name);
            return call_value(member.is_undefined() ? Value::undefined(m.name, "object") : member, m.args, m.line, m.name);
        }
        ArgValues args;
        if (auto r = eval_args(m.args, args, m.line); !r) return std::unexpected(r.error());
        auto r = call_builtin_method(*object, m.name, args.args());
        if (!r) return std::unexpected(call_error(r.error(), m.line));
        return std::move(*r);
    }

    // Renders the next entry of the same name after the current one. Entries run from child to
    // parent, so from entry 0 the search starts at 1 and finds the nearest ancestor's version; a
    // super() in that version continues from there.
    Result<Value> eval_super(std::size_t line) {
        if (s_.block_entry < 0) return std::unexpected(error(ErrorKind::InvalidOperation, "super() outside of a block", line));
        auto current = static_cast<std::size_t>(s_.block_entry);
        std::string_view name = s_.blocks[current].name;
        for (std::size_t j = current + 1; j < s_.blocks.size(); ++j) {
            if (s_.blocks[j].name != name) continue;
            std::string out;
            if (auto r = render_block_entry(s_, j, out); !r) return std::unexpected(r.error());
            // The text was already escaped while the block was rendered, so under autoescape it is
            // marked safe to keep write from escaping it a second time.
            return s_.current->autoescape ? Value::safe(std::move(out)) : Value(std::move(out));
        }
        return std::unexpected(error(ErrorKind::InvalidOperation, fmt::format("no parent block called '{}'", name), line));
    }

    Result<Value> eval_filter(const FilterExpr& f) {
        Value subject;
        if (f.subject) {
            auto v = eval(*f.subject);
            if (!v) return v;
            subject = std::move(*v);
        } else if (s_.filter_subject) {
            subject = *s_.filter_subject;
        }
        const Filter* filter = s_.env.find_filter(f.name);
        if (!filter) return std::unexpected(error(ErrorKind::UnknownFilter, fmt::format("no filter named '{}'", f.name), f.line));
        ArgValues args;
        if (auto r = eval_args(f.args, args, f.line); !r) return std::unexpected(r.error());
        CallContext ctx(s_);
        auto r = (*filter)(ctx, subject, args.args());
        if (!r) return std::unexpected(call_error(r.error(), f.line));
        return std::move(*r);
    }

    // An undefined subject is passed on to the test instead of failing here, so a test can examine
    // it.
    Result<Value> eval_test(const TestExpr& t) {
        auto subject = eval(*t.subject);
        if (!subject) return subject;
        const Test* test = s_.env.find_test(t.name);
        if (!test) return std::unexpected(error(ErrorKind::UnknownTest, fmt::format("no test named '{}'", t.name), t.line));
        ArgValues args;
        if (auto r = eval_args(t.args, args, t.line); !r) return std::unexpected(r.error());
        CallContext ctx(s_);
        auto r = (*test)(ctx, *subject, args.args());
        if (!r) return std::unexpected(call_error(r.error(), t.line));
        // The inequality flips the result when the test is negated: true with negated set gives
        // false, false gives true.
        return *r != t.negated;
    }

    // "and" and "or" return one of the operands, not a boolean, and skip the right side when the
    // left one decides. The other operators evaluate both sides first.
    Result<Value> eval_binary(const BinaryExpr& b) {
        auto left = eval(*b.left);
        if (!left) return left;
        if (b.op == BinaryOp::And) return left->truthy() ? eval(*b.right) : left;
        if (b.op == BinaryOp::Or) return left->truthy() ? left : eval(*b.right);
        auto right = eval(*b.right);
        if (!right) return right;
        auto r = apply_binary(b.op, *left, *right);
        if (!r) return std::unexpected(call_error(r.error(), b.line));
        return std::move(*r);
    }

    // Joins all parts at once. Up to 8 values sit in the local array; only longer chains need the
    // vector.
    Result<Value> eval_concat(const ConcatExpr& c) {
        std::array<Value, 8> small;
        std::vector<Value> large;
        std::size_t n = c.parts.size();
        Value* parts = small.data();
        if (n > small.size()) {
            large.resize(n);
            parts = large.data();
        }
        // Every part has to be evaluated before any text is built, because a safe part at the end
        // changes how the earlier ones are written. Joining the plain string a< with the safe
        // string <b> must give a&lt;<b>.
        bool any_safe = false;
        for (std::size_t i = 0; i < n; ++i) {
            auto v = eval(*c.parts[i]);
            if (!v) return v;
            any_safe = any_safe || v->is_safe();
            parts[i] = std::move(*v);
        }
        std::string out;
        // Without a safe part the result stays a plain string and is left unescaped here, so that
        // write escapes it once on output.
        bool markup = any_safe && s_.current->autoescape;
        for (std::size_t i = 0; i < n; ++i) {
            if (markup && !parts[i].is_safe()) {
                if (parts[i].is_string()) escape_html(parts[i].as_string(), out);
                else escape_html(parts[i].to_string(), out);
            } else {
                parts[i].append_to(out);
            }
        }
        return markup ? Value::safe(std::move(out)) : Value(std::move(out));
    }

    // Compares neighbours in a chain, evaluating each operand at most once. For 1 < 3 < 2 it tests
    // 1 < 3, moves 3 into current, then tests 3 < 2 and returns false. A false step ends the
    // chain, and the operands after it are not evaluated.
    Result<Value> eval_compare(const CompareExpr& c) {
        auto left = eval(*c.first);
        if (!left) return left;
        Value current = std::move(*left);
        for (const auto& [op, expr] : c.rest) {
            auto right = eval(*expr);
            if (!right) return right;
            auto r = apply_compare(op, current, *right);
            if (!r) return std::unexpected(call_error(r.error(), c.line));
            if (!*r) return false;
            current = std::move(*right);
        }
        return true;
    }

    // ---- statements ----

    void write(const Value& v, std::string& out) const {
        // Undefined prints nothing. Strings are escaped under autoescape unless marked safe,
        // integers skip escaping because digits and a minus sign need none, and other values are
        // escaped as text, even if they contain safe strings.
        switch (v.kind()) {
            case Value::Kind::Undefined: return;
            case Value::Kind::String:
                if (s_.current->autoescape && !v.is_safe()) escape_html(v.as_string(), out);
                else out += v.as_string();
                return;
            case Value::Kind::Int: out += fmt::format_int(v.as_int()).c_str(); return;
            default:
                if (s_.current->autoescape) escape_html(v.to_string(), out);
                else v.append_to(out);
        }
    }

    // Adds no frame of its own: the caller decides whether the body gets a scope. Stops at the
    // first failing node, and text written before that stays in out.
    Result<void> exec(const Body& body, std::string* out) {
        for (const auto& node : body)
            if (auto r = exec_node(*node, out); !r) return r;
        return {};
    }

    // A null out means that output is suppressed, as in a child template after its extends. Nodes
    // that serve only to produce output are then skipped without being evaluated, while
    // assignments, macros, conditions and loops still run, so that the parent can use the
    // variables and macros the child defines at top level.
    Result<void> exec_node(const Node& node, std::string* out) {
        switch (node.kind) {
            case NodeKind::Data:
                if (out) *out += static_cast<const DataNode&>(node).text;
                return {};
            case NodeKind::Output: {
                if (!out) return {};
                auto v = eval(*static_cast<const OutputNode&>(node).expr);
                if (!v) return std::unexpected(v.error());
                write(*v, *out);
                return {};
            }
            // Branches get no frame, so a variable set inside an if belongs to the surrounding
            // scope.
            case NodeKind::If: {
                const auto& n = static_cast<const IfNode&>(node);
                for (const auto& [cond, body] : n.branches) {
                    auto v = eval(*cond);
                    if (!v) return std::unexpected(v.error());
                    if (v->truthy()) return exec(body, out);
                }
                return exec(n.otherwise, out);
            }
            case NodeKind::For: return exec_for(static_cast<const ForNode&>(node), out);
            case NodeKind::Set: {
                const auto& n = static_cast<const SetNode&>(node);
                auto v = eval(*n.value);
                if (!v) return std::unexpected(v.error());
                return assign_target(n.target, *v, n.line);
            }
            // Captures into its own string, so it works even when out is null.
            case NodeKind::SetBlock: {
                const auto& n = static_cast<const SetBlockNode&>(node);
                auto v = capture(n.body, n.filter.get());
                if (!v) return std::unexpected(v.error());
                return assign_target(n.target, *v, n.line);
            }
            case NodeKind::Block: {
                if (!out) return {};
                const auto& n = static_cast<const BlockNode&>(node);
                // Child templates register their blocks first, so the first match from blocks_base
                // is the most derived version. A name without an entry runs the node's own body in
                // place.
                for (std::size_t i = s_.blocks_base; i < s_.blocks.size(); ++i)
                    if (s_.blocks[i].name == n.name) return render_block_entry(s_, i, *out);
                return exec(n.body, out);
            }
            case NodeKind::Extends: {
                const auto& n = static_cast<const ExtendsNode&>(node);
                // s_.parent stays set until run moves on to the parent, so a second extends in the
                // same template is caught here.
                if (s_.parent) return std::unexpected(error(ErrorKind::InvalidOperation, "extended multiple times", n.line));
                auto name = eval(*n.parent);
                if (!name) return std::unexpected(name.error());
                const Template* parent = s_.env.find_template(name->to_string());
                if (!parent) return std::unexpected(error(ErrorKind::TemplateNotFound, fmt::format("template not found: '{}'", name->to_string()), n.line));
                // Only records the parent. The rest of the child still runs, and run switches
                // templates afterwards.
                s_.parent = parent;
                return {};
            }
            case NodeKind::Include: return exec_include(static_cast<const IncludeNode&>(node), out);
            case NodeKind::Macro: {
                const auto& n = static_cast<const MacroNode&>(node);
                // The macro remembers the index of the frame it is defined in, where its variable
                // lookups resume when it is called. It also keeps plain pointers to its node and
                // template, so both must outlive it.
                auto frame = static_cast<std::int32_t>(s_.frames.size()) - 1;
                assign(n.name, Value(std::make_shared<const MacroObject>(&n, s_.current, frame)));
                return {};
            }
            case NodeKind::FilterBlock: {
                if (!out) return {};
                const auto& n = static_cast<const FilterBlockNode&>(node);
                auto v = capture(n.body, n.filter.get());
                if (!v) return std::unexpected(v.error());
                write(*v, *out);
                return {};
            }
            case NodeKind::With: {
                const auto& n = static_cast<const WithNode&>(node);
                // All values are computed before the new frame exists, so they see the outer
                // variables only. With an outer a of 5, assigning a=1 and b=a gives b the value 5.
                std::vector<Value> values;
                for (const auto& [target, expr] : n.assignments) {
                    auto v = eval(*expr);
                    if (!v) return std::unexpected(v.error());
                    values.push_back(std::move(*v));
                }
                push_frame(kNoBarrier);
                for (std::size_t i = 0; i < values.size(); ++i)
                    if (auto r = assign_target(n.assignments[i].first, values[i], n.line); !r) {
                        pop_frame();
                        return r;
                    }
                auto r = exec(n.body, out);
                pop_frame();
                return r;
            }
        }
        return {};
    }

    // Renders a body into a string and optionally passes it through a filter. The body has its own
    // frame, dropped before the filter runs, so variables set in the body are visible neither to
    // the filter's arguments nor to later code.
    Result<Value> capture(const Body& body, const Expr* filter) {
        std::string text;
        push_frame(kNoBarrier);
        auto r = exec(body, &text);
        pop_frame();
        if (!r) return std::unexpected(r.error());
        Value captured = s_.current->autoescape ? Value::safe(std::move(text)) : Value(std::move(text));
        if (!filter) return captured;
        // The stored pointer refers to a local variable. It is put back before returning, also on
        // error, so that nested captures each see their own text and no dangling pointer remains.
        const Value* saved = s_.filter_subject;
        s_.filter_subject = &captured;
        auto v = eval(*filter);
        s_.filter_subject = saved;
        return v;
    }

    // The iterable is evaluated before the loop's frame is pushed, so in a loop over x with target
    // x it means the outer x. With a condition the items are filtered completely first, then the
    // body runs over those that are left.
    Result<void> exec_for(const ForNode& n, std::string* out) {
        auto iterable = eval(*n.iterable);
        if (!iterable) return std::unexpected(iterable.error());
        auto items = iterate(*iterable);
        if (!items) return std::unexpected(call_error(items.error(), n.line));
        push_frame(kNoBarrier);
        // Copied as a number because the frames vector may reallocate while the body runs.
        std::uint32_t frame_begin = s_.frames.back().begin;
        // Filtering in advance makes the loop object count only the items kept: from 1, 2, 3, 4
        // with an even test, the list becomes 2, 4 and index0 runs over 0 and 1. The condition
        // sees the target, but not this loop's own loop variable.
        if (n.condition) {
            List kept;
            for (const auto& item : items->as_list()) {
                s_.vars.resize(frame_begin);
                if (auto r = assign_target(n.target, item, n.line); !r) {
                    pop_frame();
                    return r;
                }
                auto keep = eval(*n.condition);
                if (!keep) {
                    pop_frame();
                    return std::unexpected(keep.error());
                }
                if (keep->truthy()) kept.push_back(item);
            }
            items = Value(std::move(kept));
        }
        const List& list = items->as_list();
        // The else body runs after the loop's frame is gone, so what it sets lands in the
        // surrounding scope. A list emptied by the condition ends up here too.
        if (list.empty()) {
            pop_frame();
            return exec(n.otherwise, out);
        }
        std::shared_ptr<LoopObject> loop;
        // One object serves all passes, with only index0 changing, so a reference kept from an
        // earlier pass shows the current index.
        if (n.needs_loop) loop = std::make_shared<LoopObject>(*items);
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Each pass starts with an empty frame, so nothing set in one pass carries over to the
            // next.
            s_.vars.resize(frame_begin);
            if (auto r = assign_target(n.target, list[i], n.line); !r) {
                pop_frame();
                return r;
            }
            if (loop) {
                loop->index0 = i;
                // Pushed after the target, so it wins in lookup over a target that is itself named
                // loop.
                s_.vars.push_back({"loop", Value(std::shared_ptr<const Object>(loop))});
            }
            if (auto r = exec(n.body, out); !r) {
                pop_frame();
                return r;
            }
        }
        pop_frame();
        return {};
    }

    // Runs another template in the middle of this one as a chain of its own, with separate blocks,
    // root frame and parent. All of that is saved first and put back afterwards, whether or not
    // the run succeeded.
    Result<void> exec_include(const IncludeNode& n, std::string* out) {
        if (!out) return {};
        auto name = eval(*n.name);
        if (!name) return std::unexpected(name.error());
        const Template* tmpl = nullptr;
        std::string tried;
        // With a list, the first name that is found wins; the whole list is kept as text for the
        // error message.
        if (name->kind() == Value::Kind::List) {
            for (const auto& candidate : name->as_list()) {
                tmpl = s_.env.find_template(candidate.to_string());
                if (tmpl) break;
            }
            tried = name->to_string();
        } else {
            tried = name->to_string();
            tmpl = s_.env.find_template(tried);
        }
        if (!tmpl) {
            if (n.ignore_missing) return {};
            return std::unexpected(error(ErrorKind::TemplateNotFound, fmt::format("template not found: '{}'", tried), n.line));
        }
        if (++s_.depth > kMaxDepth) return std::unexpected(error(ErrorKind::InvalidOperation, "recursion limit exceeded", n.line));
        const Template* saved_current = s_.current;
        std::size_t saved_base = s_.blocks_base;
        std::int32_t saved_root = s_.root_frame, saved_entry = s_.block_entry;
        const Template* saved_parent = s_.parent;
        // With context the included template sees the caller's variables, loop variables included.
        // Without it, lookups stop at this frame and go straight to the globals.
        push_frame(n.with_context ? kNoBarrier : kGlobalsOnly);
        s_.root_frame = static_cast<std::int32_t>(s_.frames.size()) - 1;
        // Blocks of the included chain are added above the caller's, and lookups start at the new
        // base, so equal names in the two chains do not mix.
        s_.blocks_base = s_.blocks.size();
        // Keeps super() at the included template's top level from resolving to the block that
        // contains the include.
        s_.block_entry = -1;
        s_.parent = nullptr;
        auto r = run_template(s_, *tmpl, *out);
        // run leaves its block entries in place, so they are cut off here, before the old base is
        // restored; otherwise super() in the caller could find them.
        s_.blocks.resize(s_.blocks_base);
        pop_frame();
        s_.current = saved_current;
        s_.blocks_base = saved_base;
        s_.root_frame = saved_root;
        s_.block_entry = saved_entry;
        s_.parent = saved_parent;
        --s_.depth;
        return r;
    }

    // Runs a template, then its parent, and so on until one does not extend. No frame is pushed in
    // between, so a child's top-level variables are visible to its parents. If child and parent
    // both define title, blocks holds the child's title at 0 and the parent's at 1; the parent's
    // body then renders entry 0, and super() there reaches entry 1. s_.current is left at the last
    // template run, so callers that continue must restore it.
    Result<void> run(const Template& tmpl, std::string& out) {
        const Template* t = &tmpl;
        while (t) {
            s_.current = t;
            for (const BlockNode* b : t->blocks) s_.blocks.push_back({b->name, b, t});
            std::string* sink = &out;
            for (const auto& node : t->body) {
                if (auto r = exec_node(*node, sink); !r) return r;
                // From the node that sets the parent onwards, the child's remaining top-level
                // output is dropped. Text before it has already been written.
                if (s_.parent) sink = nullptr;
            }
            t = s_.parent;
            // Cleared so that the parent can have an extends of its own.
            s_.parent = nullptr;
        }
        return {};
    }

    // Renders one entry of the block table with current set to the template that defined it, so
    // that autoescape and error names follow the block's origin and not the caller.
    Result<void> render_entry(std::size_t entry, std::string& out) {
        const BlockEntry& e = s_.blocks[entry];
        const Template* saved_current = s_.current;
        std::int32_t saved_entry = s_.block_entry;
        s_.current = e.tmpl;
        s_.block_entry = static_cast<std::int32_t>(entry);
        // An unscoped block skips the frames between itself and the root: rendered from a loop in
        // frame 1 with root 0, it gets frame 2 and lookup goes from 2 to 0. A scoped block also
        // sees the loop's variables.
        push_frame(e.node->scoped ? kNoBarrier : s_.root_frame);
        auto r = exec(e.node->body, &out);
        pop_frame();
        s_.current = saved_current;
        s_.block_entry = saved_entry;
        return r;
    }

private:
    RenderState& s_;
};

}  // namespace

// Appends to out. The caller must have a frame on the stack, since top-level assignments go into
// the innermost one, and has to remove the block entries this adds.
std::expected<void, Error> run_template(RenderState& state, const Template& tmpl, std::string& out) {
    return Renderer(state).run(tmpl, out);
}

// Lets eval_super and block nodes render an entry by its index in state.blocks, which must be in
// range.
std::expected<void, Error> render_block_entry(RenderState& state, std::size_t entry, std::string& out) {
    return Renderer(state).render_entry(entry, out);
}

// Answers false when no template is current.
bool CallContext::autoescape() const { return state_.current && state_.current->autoescape; }

// Binds the arguments in a fresh frame, runs the body into a string and restores the caller's
// state on every way out. Positional arguments come first, then keywords, then defaults for the
// parameters still open. Recursion is counted by call_value, not here.
CallResult<Value> MacroObject::call(CallContext& ctx, const Args& args) const {
    RenderState& s = ctx.state();
    Renderer r(s);
    const Template* saved_current = s.current;
    std::int32_t saved_entry = s.block_entry;
    s.current = tmpl_;
    // A macro called from a block is not part of that block, so super() in its body fails instead
    // of using the caller's entry.
    s.block_entry = -1;
    // Lowers the remembered index to the last live frame if the stack is now shorter: with frame_
    // 3 and two frames left, lookups resume at frame 1.
    auto frame = std::min<std::int32_t>(frame_, static_cast<std::int32_t>(s.frames.size()) - 1);
    s.frames.push_back({static_cast<std::uint32_t>(s.vars.size()), frame});
    // Relies on the macro's own frame being the innermost again, which holds because the body pops
    // whatever it pushes, even when it fails.
    auto restore = [&] {
        s.vars.resize(s.frames.back().begin);
        s.frames.pop_back();
        s.current = saved_current;
        s.block_entry = saved_entry;
    };
    // Keeps the complete Error inside the CallError, so call_error reports the place in the macro
    // body and not the line of the call.
    auto fail = [&](Error e) -> CallResult<Value> {
        restore();
        std::string message = e.message;
        return std::unexpected(CallError{std::move(message), std::move(e)});
    };
    const auto& params = node_->params;
    List varargs;
    // Surplus positional arguments are collected, not rejected: a macro with one parameter called
    // with 1, 2, 3 gets 1 for it and 2, 3 in varargs.
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
        if (i < params.size()) s.vars.push_back({params[i].name, args.positional[i]});
        else varargs.push_back(args.positional[i]);
    }
    Map kwargs;
    for (const auto& kw : args.keyword) {
        bool known = false;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].name != kw.name) continue;
            known = true;
            // The parameter already has a positional value. This error carries no location, so it
            // is reported at the line of the call.
            if (i < args.positional.size()) {
                restore();
                return std::unexpected(CallError{fmt::format("macro '{}' got multiple values for argument '{}'", node_->name, kw.name)});
            }
            s.vars.push_back({params[i].name, kw.value});
        }
        // Unknown keywords are not an error; the body finds them in kwargs.
        if (!known) kwargs.insert(std::string(kw.name), kw.value);
    }
    for (std::size_t i = args.positional.size(); i < params.size(); ++i) {
        bool given = false;
        for (const auto& kw : args.keyword) given = given || kw.name == params[i].name;
        if (given) continue;
        if (!params[i].default_value) {
            // Bound explicitly as undefined, so that an outer variable of the same name does not
            // show through.
            s.vars.push_back({params[i].name, Value::undefined(params[i].name)});
            continue;
        }
        // Evaluated in the macro's frame, so a default can use parameters bound before it: with
        // parameters a and b=a, a call with 1 gives b the value 1 as well.
        auto v = r.eval(*params[i].default_value);
        if (!v) return fail(v.error());
        s.vars.push_back({params[i].name, std::move(*v)});
    }
    // Bound on every call, even when empty, and last, so they take precedence over parameters with
    // these names.
    s.vars.push_back({"varargs", Value::tuple(std::move(varargs))});
    s.vars.push_back({"kwargs", Value(std::move(kwargs))});
    std::string out;
    auto result = r.exec(node_->body, &out);
    if (!result) return fail(result.error());
    bool autoescape = tmpl_->autoescape;
    restore();
    // With autoescape on, the body's output was escaped as it was written, so marking it safe
    // prevents a second escaping where the result is printed.
    return autoescape ? Value::safe(std::move(out)) : Value(std::move(out));
}

}  // namespace platform::jinja
