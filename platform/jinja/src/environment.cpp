/*
 * Holds the named templates, filters, tests and globals and renders from them. Adding a template
 * parses it at once, so syntax errors surface there and not at render time. Rendering looks the
 * template up, builds a fresh RenderState for the call, sets it up with start() and hands it to
 * run_template; failures come back as Error values. The find_ methods return pointers into the
 * environment's own storage, or null for an unknown name.
 */
#include "platform/jinja/environment.hpp"

#include <fmt/format.h>

#include "builtins.hpp"
#include "objects.hpp"
#include "parser.hpp"
#include "render_state.hpp"

namespace platform::jinja {

std::string Error::display() const {
    if (template_name.empty()) return message;
    if (line == 0) return fmt::format("{} (in {})", message, template_name);
    return fmt::format("{} (in {}:{})", message, template_name, line);
}

std::string Error::debug() const {
    // Indexed by the numeric value of kind, so the names must stay in the order of the ErrorKind
    // enumerators, and a new kind needs its name here.
    static constexpr std::string_view kNames[] = {"TemplateNotFound", "BlockNotFound", "SyntaxError",
                                                  "UndefinedError", "InvalidOperation", "UnknownFilter",
                                                  "UnknownTest", "UnknownFunction", "CallError"};
    return fmt::format("{}: {}", kNames[static_cast<std::size_t>(kind)], display());
}

// Appends to out and copies unescaped stretches in one go. run marks the first byte not yet
// copied: for "a<b" the '<' at 1 flushes "a", adds the entity and sets run to 2, and the final
// append adds "b".
void escape_html(std::string_view text, std::string& out) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#x27;"; break;
            case '/': entity = "&#x2f;"; break;
            // Continues the for loop, not just the switch, so an ordinary byte stays in the
            // pending stretch.
            default: continue;
        }
        out.append(text.substr(run, i - run));
        out.append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
}

// The built-ins go in first, so a later add_ call with the same name replaces the built-in.
Environment::Environment() {
    add_builtin_filters(*this);
    add_builtin_tests(*this);
    add_builtin_globals(*this);
}

Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

// Looks through one ".j2" suffix: "page.html.j2" is judged as "page.html" and escapes, while
// "notes.j2" becomes "notes" and does not. The match is case-sensitive.
bool Environment::escapes_html(std::string_view name) {
    if (name.ends_with(".j2")) name.remove_suffix(3);
    return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml");
}

std::expected<void, Error> Environment::add_template(std::string name, std::string_view source) {
    bool autoescape = escapes_html(name);
    // Escaping is settled here from the name, before the name is moved into the map. A parse
    // failure returns before the map is touched, so a template already stored under that name
    // stays in use.
    auto tmpl = parse_template(name, source, autoescape);
    if (!tmpl) return std::unexpected(tmpl.error());
    templates_[std::move(name)] = std::move(*tmpl);
    return {};
}

void Environment::add_filter(std::string name, Filter filter) { filters_[std::move(name)] = std::move(filter); }
void Environment::add_test(std::string name, Test test) { tests_[std::move(name)] = std::move(test); }
// Functions live in globals_ as callable objects, so they share one set of names with plain
// globals and the last one added under a name wins. The object takes its own copy of the name
// before the key is moved.
void Environment::add_function(std::string name, Function function) {
    auto object = std::make_shared<const FunctionObject>(name, std::move(function));
    globals_[std::move(name)] = Value(std::shared_ptr<const Object>(std::move(object)));
}
void Environment::add_global(std::string name, Value value) { globals_[std::move(name)] = std::move(value); }

bool Environment::has_template(std::string_view name) const { return find_template(name) != nullptr; }

const Template* Environment::find_template(std::string_view name) const {
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second.get();
}
const Filter* Environment::find_filter(std::string_view name) const {
    auto it = filters_.find(name);
    return it == filters_.end() ? nullptr : &it->second;
}
const Test* Environment::find_test(std::string_view name) const {
    auto it = tests_.find(name);
    return it == tests_.end() ? nullptr : &it->second;
}
const Value* Environment::find_global(std::string_view name) const {
    auto it = globals_.find(name);
    return it == globals_.end() ? nullptr : &it->second;
}

const Environment& CallContext::environment() const { return state_.env; }

namespace {
Error not_found(std::string_view name) {
    // The template name stays empty because the message already holds it; display() then returns
    // the message alone.
    return Error{ErrorKind::TemplateNotFound, fmt::format("template not found: '{}'", name), "", 0};
}

// Must run once on a new RenderState before the template does. The frame pushed here has index 0,
// which is what root_frame refers to. The reserve is only a starting capacity, not a limit.
void start(RenderState& state) {
    state.frames.push_back({0, kNoBarrier});
    state.vars.reserve(32);
    state.root_frame = 0;
}
}  // namespace

std::expected<std::string, Error> Environment::render(std::string_view name, const Value& context) const {
    const Template* tmpl = find_template(name);
    if (!tmpl) return std::unexpected(not_found(name));
    RenderState state(*this, context);
    start(state);
    std::string out;
    // Guesses output at one and a half times the source, so 1000 bytes of source reserve 1500, to
    // cut down on reallocation.
    out.reserve(tmpl->source.size() + tmpl->source.size() / 2);
    if (auto r = run_template(state, *tmpl, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::string, Error> Environment::render_block(std::string_view name, std::string_view block,
                                                            const Value& context) const {
    const Template* tmpl = find_template(name);
    if (!tmpl) return std::unexpected(not_found(name));
    RenderState state(*this, context);
    start(state);
    std::string discarded;
    // The whole template runs first, with its output thrown away, because the search below reads
    // the blocks held in the state after that run. An error anywhere in the template therefore
    // fails the call even if the wanted block is fine.
    if (auto r = run_template(state, *tmpl, discarded); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < state.blocks.size(); ++i) {
        // The first entry with the name is the one rendered.
        if (state.blocks[i].name != block) continue;
        std::string out;
        if (auto r = render_block_entry(state, i, out); !r) return std::unexpected(r.error());
        return out;
    }
    return std::unexpected(Error{ErrorKind::BlockNotFound, fmt::format("block '{}' not found", block), std::string(name), 0});
}

}  // namespace platform::jinja
