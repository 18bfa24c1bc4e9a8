#pragma once
// A set of named templates, parsed once when added, with the filters, tests and global functions
// they may use. Build it, then share it: rendering takes it by const reference and keeps all of
// its state on the caller's side, so any number of renderings may run at once on any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/jinja/error.hpp"
#include "platform/jinja/value.hpp"

namespace platform::jinja {

struct RenderState;
class Environment;
struct Template;

// What a filter, test or function sees of the rendering that calls it.
class CallContext {
public:
    explicit CallContext(RenderState& state) : state_(state) {}
    // Whether the calling template escapes what it prints.
    bool autoescape() const;
    const Environment& environment() const;
    RenderState& state() const { return state_; }

private:
    RenderState& state_;
};

using Filter = std::function<CallResult<Value>(CallContext&, const Value& subject, const Args&)>;
using Test = std::function<CallResult<bool>(CallContext&, const Value& subject, const Args&)>;
using Function = std::function<CallResult<Value>(CallContext&, const Args&)>;

class Environment {
public:
    // Comes with Jinja2's usual filters, tests and the global `range`.
    Environment();
    ~Environment();
    Environment(Environment&&) noexcept;
    Environment& operator=(Environment&&) noexcept;

    // Parses the source; a syntax error is returned and nothing is added. A name added twice
    // keeps the later source.
    std::expected<void, Error> add_template(std::string name, std::string_view source);
    void add_filter(std::string name, Filter filter);
    void add_test(std::string name, Test test);
    void add_function(std::string name, Function function);
    void add_global(std::string name, Value value);

    bool has_template(std::string_view name) const;

    // Renders the template with its `extends` chain and includes. The context is normally a map.
    std::expected<std::string, Error> render(std::string_view name, const Value& context) const;
    // Evaluates the whole template with its output discarded, then renders only the named block
    // as the inheritance chain resolves it.
    std::expected<std::string, Error> render_block(std::string_view name, std::string_view block,
                                                   const Value& context) const;

    // HTML escaping is on for names ending in ".html", ".htm" or ".xml", each optionally
    // followed by ".j2".
    static bool escapes_html(std::string_view template_name);

    // Used by the renderer.
    const Template* find_template(std::string_view name) const;
    const Filter* find_filter(std::string_view name) const;
    const Test* find_test(std::string_view name) const;
    const Value* find_global(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <class T>
    using Table = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

    Table<std::unique_ptr<Template>> templates_;
    Table<Filter> filters_;
    Table<Test> tests_;
    Table<Value> globals_;
};

// Writes text escaped for HTML: & < > " ' / as &amp; &lt; &gt; &quot; &#x27; &#x2f;.
void escape_html(std::string_view text, std::string& out);

}  // namespace platform::jinja
