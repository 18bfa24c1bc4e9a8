#pragma once
// The parsed form of a template. Built once, then only read, by any number of threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/jinja/value.hpp"

namespace platform::jinja {

enum class ExprKind : std::uint8_t {
    Const, Name, Attr, Item, Slice, Call, MethodCall, SuperCall, Filter, Test, Unary, Binary, Concat,
    Compare, Cond, ListLit, DictLit,
};

struct Expr {
    ExprKind kind;
    std::size_t line;
    Expr(ExprKind k, std::size_t l) : kind(k), line(l) {}
    virtual ~Expr() = default;
};
using ExprPtr = std::unique_ptr<Expr>;

struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> keyword;
};

struct ConstExpr : Expr {
    Value value;
    ConstExpr(Value v, std::size_t l) : Expr(ExprKind::Const, l), value(std::move(v)) {}
};
struct NameExpr : Expr {
    std::string name;
    NameExpr(std::string n, std::size_t l) : Expr(ExprKind::Name, l), name(std::move(n)) {}
};
struct AttrExpr : Expr {
    ExprPtr object;
    std::string name;
    AttrExpr(ExprPtr o, std::string n, std::size_t l) : Expr(ExprKind::Attr, l), object(std::move(o)), name(std::move(n)) {}
};
struct ItemExpr : Expr {
    ExprPtr object;
    ExprPtr key;
    ItemExpr(ExprPtr o, ExprPtr k, std::size_t l) : Expr(ExprKind::Item, l), object(std::move(o)), key(std::move(k)) {}
};
struct SliceExpr : Expr {
    ExprPtr object;
    ExprPtr start, stop, step;  // each may be null
    SliceExpr(std::size_t l) : Expr(ExprKind::Slice, l) {}
};
struct CallExpr : Expr {
    ExprPtr callee;
    CallArgs args;
    CallExpr(std::size_t l) : Expr(ExprKind::Call, l) {}
};
// `object.name(args)`: methods of texts and maps, and of objects such as `loop.cycle`.
struct MethodCallExpr : Expr {
    ExprPtr object;
    std::string name;
    CallArgs args;
    MethodCallExpr(std::size_t l) : Expr(ExprKind::MethodCall, l) {}
};
struct SuperCallExpr : Expr {
    SuperCallExpr(std::size_t l) : Expr(ExprKind::SuperCall, l) {}
};
struct FilterExpr : Expr {
    ExprPtr subject;  // null inside a filter block: the block's output is the subject
    std::string name;
    CallArgs args;
    FilterExpr(std::size_t l) : Expr(ExprKind::Filter, l) {}
};
struct TestExpr : Expr {
    ExprPtr subject;
    std::string name;
    CallArgs args;
    bool negated = false;
    TestExpr(std::size_t l) : Expr(ExprKind::Test, l) {}
};
enum class UnaryOp : std::uint8_t { Not, Neg, Pos };
struct UnaryExpr : Expr {
    UnaryOp op;
    ExprPtr operand;
    UnaryExpr(UnaryOp o, ExprPtr e, std::size_t l) : Expr(ExprKind::Unary, l), op(o), operand(std::move(e)) {}
};
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, And, Or };
struct BinaryExpr : Expr {
    BinaryOp op;
    ExprPtr left, right;
    BinaryExpr(BinaryOp o, ExprPtr a, ExprPtr b, std::size_t l)
        : Expr(ExprKind::Binary, l), op(o), left(std::move(a)), right(std::move(b)) {}
};
struct ConcatExpr : Expr {
    std::vector<ExprPtr> parts;
    ConcatExpr(std::size_t l) : Expr(ExprKind::Concat, l) {}
};
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
struct CompareExpr : Expr {
    ExprPtr first;
    std::vector<std::pair<CompareOp, ExprPtr>> rest;
    CompareExpr(std::size_t l) : Expr(ExprKind::Compare, l) {}
};
struct CondExpr : Expr {
    ExprPtr test, then, otherwise;  // otherwise may be null: undefined
    CondExpr(std::size_t l) : Expr(ExprKind::Cond, l) {}
};
struct ListExpr : Expr {
    std::vector<ExprPtr> items;
    bool tuple = false;
    ListExpr(std::size_t l) : Expr(ExprKind::ListLit, l) {}
};
struct DictExpr : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    DictExpr(std::size_t l) : Expr(ExprKind::DictLit, l) {}
};

enum class NodeKind : std::uint8_t {
    Data, Output, If, For, Set, SetBlock, Block, Extends, Include, Macro, FilterBlock, With,
};

struct Node {
    NodeKind kind;
    std::size_t line;
    Node(NodeKind k, std::size_t l) : kind(k), line(l) {}
    virtual ~Node() = default;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// Where a `set` or `for` puts its values: one name, several names to unpack, or `ns.attr`.
struct Target {
    std::vector<std::string> names;
    bool unpack = false;
    std::string attribute;  // set: the namespace's attribute when not empty (names[0] is the namespace)
};

struct DataNode : Node {
    std::string text;
    DataNode(std::string t, std::size_t l) : Node(NodeKind::Data, l), text(std::move(t)) {}
};
struct OutputNode : Node {
    ExprPtr expr;
    OutputNode(ExprPtr e, std::size_t l) : Node(NodeKind::Output, l), expr(std::move(e)) {}
};
struct IfNode : Node {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    IfNode(std::size_t l) : Node(NodeKind::If, l) {}
};
struct ForNode : Node {
    Target target;
    ExprPtr iterable;
    ExprPtr condition;  // may be null
    Body body;
    Body otherwise;
    bool needs_loop = true;  // false when nothing in the body can see `loop`
    ForNode(std::size_t l) : Node(NodeKind::For, l) {}
};
struct SetNode : Node {
    Target target;
    ExprPtr value;
    SetNode(std::size_t l) : Node(NodeKind::Set, l) {}
};
struct SetBlockNode : Node {
    Target target;
    Body body;
    ExprPtr filter;  // a filter chain over the captured text, may be null
    SetBlockNode(std::size_t l) : Node(NodeKind::SetBlock, l) {}
};
struct BlockNode : Node {
    std::string name;
    Body body;
    bool scoped = false;
    BlockNode(std::size_t l) : Node(NodeKind::Block, l) {}
};
struct ExtendsNode : Node {
    ExprPtr parent;
    ExtendsNode(std::size_t l) : Node(NodeKind::Extends, l) {}
};
struct IncludeNode : Node {
    ExprPtr name;
    bool ignore_missing = false;
    bool with_context = true;
    IncludeNode(std::size_t l) : Node(NodeKind::Include, l) {}
};
struct MacroParam {
    std::string name;
    ExprPtr default_value;  // may be null
};
struct MacroNode : Node {
    std::string name;
    std::vector<MacroParam> params;
    Body body;
    MacroNode(std::size_t l) : Node(NodeKind::Macro, l) {}
};
struct FilterBlockNode : Node {
    ExprPtr filter;  // the chain; its innermost subject is null
    Body body;
    FilterBlockNode(std::size_t l) : Node(NodeKind::FilterBlock, l) {}
};
struct WithNode : Node {
    std::vector<std::pair<Target, ExprPtr>> assignments;
    Body body;
    WithNode(std::size_t l) : Node(NodeKind::With, l) {}
};
struct Template {
    std::string name;
    std::string source;  // normalised; kept for nothing but debugging
    bool autoescape = false;
    Body body;
    std::vector<const BlockNode*> blocks;  // every block of the template, at any depth
};

}  // namespace platform::jinja
