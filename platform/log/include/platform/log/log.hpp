#pragma once
// Structured logging: events with a level, a target (the module path, such as
// "common::storage::db"), a message and named fields, written as one line each to standard error.
// Thread-safe; an event is written whole or not at all.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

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

// Installs the subscriber from the environment (NO_COLOR and VELKA_LOG). Never fails.
void init_from_env();

// True when an event of this level and target would be written; lets a hot path skip
// formatting its message.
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

}  // namespace platform::log
