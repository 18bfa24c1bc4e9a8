#pragma once
// Structured logging: events with a level, a target (the module path, such as
// "common::storage::db"), a message and named fields, written as one line each to standard error
// (or standard output, when installed so):
//
//   2025-01-31T12:00:00.123456Z  INFO request{method="GET"}: html_router: Served status=200
//
// Control characters in a message are escaped as in texts (a newline as \n), so one event is
// always one line. Thread-safe; each line is written whole with one write. Until install() or init_from_env() runs,
// ERROR events pass and are written without colour.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/log/level.hpp"

namespace platform::log {

// Texts are written between double quotes, the other kinds bare.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    Field(std::string_view n, I v)
        : name(n), value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v))
                                             : Value(static_cast<std::uint64_t>(v))) {}
};

// Where event lines go. Notes on bad directives always go to standard error.
enum class Output : std::uint8_t { StandardError, StandardOutput };

// Installs the subscriber from the environment: the filter from VELKA_LOG (see filter.hpp; unset,
// empty or without a valid directive lets only ERROR pass) and colour unless NO_COLOR holds a
// non-empty text. Never fails; each bad directive gets a note on standard error.
void init_from_env(Output output = Output::StandardError);

// The same with explicit settings.
void install(std::string_view directives, bool colour, Output output = Output::StandardError);

// True when an event of this level and target would be written; lets a hot path skip
// formatting its message. One atomic load and a comparison for refused levels.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, message, {fields.begin(), fields.size()});
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, {fields.begin(), fields.size()});
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, {fields.begin(), fields.size()});
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, {fields.begin(), fields.size()});
}

// A text between double quotes with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t \0, others as \u{1b}), as text field values are written.
std::string quote(std::string_view text);

// ---- Spans ---------------------------------------------------------------------------------
//
// Every event is written inside the spans current on its thread. The current spans are
// thread-local, so a coroutine must not keep a Span or an InSpan alive across a co_await: it may
// resume on another thread, and other coroutines run on this one while it waits. A coroutine keeps
// a SpanContext instead and enters it around its logging between suspension points:
//
//   auto span = log::SpanContext::current().child("task", {{"task_id", id}});
//   ...
//   co_await step();
//   { log::InSpan in(span); log::info("common::x", "Step done"); }

struct SpanNode;

// A chain of spans, outermost first; immutable and shared, so it is cheap to copy into a
// coroutine or onto another thread.
class SpanContext {
public:
    SpanContext() = default;

    // The spans entered on the calling thread.
    static SpanContext current();

    // A new span inside this chain.
    SpanContext child(std::string_view name, std::initializer_list<Field> fields = {}) const;

    bool empty() const { return !node_; }
    const SpanNode* innermost() const { return node_.get(); }

private:
    explicit SpanContext(std::shared_ptr<const SpanNode> node) : node_(std::move(node)) {}
    std::shared_ptr<const SpanNode> node_;
};

// Makes a context current on this thread until destroyed, then restores the previous one.
class InSpan {
public:
    explicit InSpan(SpanContext context);
    ~InSpan();
    InSpan(const InSpan&) = delete;
    InSpan& operator=(const InSpan&) = delete;

private:
    SpanContext previous_;
};

// A new span inside the current ones, entered on this thread for its lifetime.
class Span {
public:
    explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
    const SpanContext& context() const { return context_; }

private:
    SpanContext context_;
    InSpan entered_;
};

}  // namespace platform::log
