#pragma once
// The objects templates create while rendering: macros, the loop variable, namespaces, and the
// methods of texts and maps.

#include <functional>
#include <memory>
#include <string>

#include "ast.hpp"
#include "platform/jinja/environment.hpp"

namespace platform::jinja {

class MacroObject : public Object {
public:
    // `frame` is where the macro was defined: its body sees that frame and those below.
    MacroObject(const MacroNode* node, const Template* tmpl, std::int32_t frame) : node_(node), tmpl_(tmpl), frame_(frame) {}
    std::string type_name() const override { return "macro"; }
    bool callable() const override { return true; }
    CallResult<Value> call(CallContext& ctx, const Args& args) const override;
    std::string to_string() const override { return "<Macro '" + node_->name + "'>"; }

private:
    const MacroNode* node_;
    const Template* tmpl_;
    std::int32_t frame_;
};

class LoopObject : public Object, public std::enable_shared_from_this<LoopObject> {
public:
    explicit LoopObject(Value items) : items_(std::move(items)) {}
    std::string type_name() const override { return "LoopContext"; }
    Value get_attr(std::string_view name) const override;
    std::string to_string() const override;

    std::size_t index0 = 0;

private:
    friend class LoopMethod;
    Value items_;
    mutable Value last_changed_;
    mutable bool changed_seen_ = false;
};

// `namespace()`: the one value whose attributes `set` may change.
class NamespaceObject : public Object {
public:
    explicit NamespaceObject(Map attrs) : attrs_(std::move(attrs)) {}
    std::string type_name() const override { return "Namespace"; }
    Value get_attr(std::string_view name) const override;
    void set(std::string_view name, Value value) const { attrs_.insert(std::string(name), std::move(value)); }
    std::string to_string() const override;

private:
    mutable Map attrs_;
};

// A native function as a callable value.
class FunctionObject : public Object {
public:
    FunctionObject(std::string name, Function fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string type_name() const override { return "function"; }
    bool callable() const override { return true; }
    CallResult<Value> call(CallContext& ctx, const Args& args) const override { return fn_(ctx, args); }
    std::string to_string() const override { return "<function " + name_ + ">"; }

private:
    std::string name_;
    Function fn_;
};

// Methods of texts and maps that templates call: `d.items()`, `s.startswith("x")`...
CallResult<Value> call_builtin_method(const Value& object, std::string_view name, const Args& args);

}  // namespace platform::jinja
