#pragma once
// The page template engine: every embedded template, parsed once at start-up, with the extra
// filters and globals the pages may use. Immutable once built; a copy shares the same parsed
// templates, and any number of renderings run at once on any thread without a lock.

#include <concepts>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jinja/environment.hpp"
#include "platform/jinja/json.hpp"
#include "platform/jinja/value.hpp"

namespace common::utils::template_engine {

// A template context: a tree of maps, lists, texts, numbers, booleans and none.
using Value = platform::jinja::Value;
using platform::jinja::from_json;

class TemplateError {
public:
    explicit TemplateError(platform::jinja::Error error) : error_(std::move(error)) {}
    // The engine's message with the template and line.
    std::string display() const { return error_.display(); }
    std::string debug() const { return "TemplateError(" + error_.debug() + ")"; }
    const platform::jinja::Error& detail() const { return error_; }

private:
    platform::jinja::Error error_;
};

template <class T>
using TemplateResult = std::expected<T, TemplateError>;

// One template as the build embedded it: its path below the template folder and its text.
struct TemplateFile {
    std::string_view name;
    std::string_view source;
};

class TemplateEngine {
public:
    explicit TemplateEngine(std::shared_ptr<const platform::jinja::Environment> environment)
        : environment_(std::move(environment)) {}

    // The whole template, following its extends chain and includes.
    TemplateResult<std::string> render(std::string_view name, const Value& context) const;
    // Only the named block, as the template's inheritance resolves it, after evaluating the
    // whole template with its output discarded.
    TemplateResult<std::string> render_block(std::string_view name, std::string_view block, const Value& context) const;

    const platform::jinja::Environment& environment() const { return *environment_; }

private:
    std::shared_ptr<const platform::jinja::Environment> environment_;
};

// A state that hands out the engine it holds (by reference; the engine itself is the shared
// handle).
template <class State>
concept ProvidesTemplateEngine = requires(const State& state) {
    { state.template_engine() } -> std::convertible_to<const TemplateEngine&>;
};

// Builds the engine from the embedded templates and adds the extra filters (pluralize,
// filesizeformat, truncate, striptags, datetimeformat, timeformat, dateformat) and globals (now,
// cycler, joiner). A template that does not parse is a defect of the build: the program stops
// with "Embedded an invalid template" and exit status 101.
TemplateEngine create_template_engine(std::span<const TemplateFile> templates);

// The same over the file list of a velka_embed bundle (elements with `path` and `bytes`).
template <class EmbeddedFiles>
    requires requires(const EmbeddedFiles& files) {
        { std::begin(files)->path } -> std::convertible_to<std::string_view>;
        { std::begin(files)->bytes } -> std::convertible_to<std::string_view>;
    }
TemplateEngine create_template_engine(const EmbeddedFiles& files) {
    std::vector<TemplateFile> templates;
    for (const auto& file : files) templates.push_back({file.path, file.bytes});
    return create_template_engine(std::span<const TemplateFile>(templates));
}

// Adds the extra filters and globals to an environment; create_template_engine calls it.
void add_extra_filters(platform::jinja::Environment& environment);

}  // namespace common::utils::template_engine
