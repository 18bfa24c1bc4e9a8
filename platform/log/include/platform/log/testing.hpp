#pragma once
// Test support: record log events to assert on them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::log {
struct Subscriber;
}

namespace platform::log::testing {

struct CapturedSpan {
    std::string name;
    std::vector<std::pair<std::string, Value>> fields;
};

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, Value>> fields;
    std::vector<CapturedSpan> spans;  // outermost first
    std::string line;                 // as it would be written, without the line break

    const Value* field(std::string_view name) const;
    // A field's value as text (texts unquoted), or nothing when the event has no such field.
    std::optional<std::string> field_text(std::string_view name) const;
};

struct CaptureState;

// While alive, every event that `directives` lets pass (same grammar as VELKA_LOG) is recorded
// instead of being written, from every thread. The colour setting of the installed subscriber is
// kept for `line`. Destroying the sink restores the previous subscriber. One sink at a time.
class CaptureSink {
public:
    explicit CaptureSink(std::string_view directives = "trace");
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedEvent> events() const;
    std::size_t count(Level level, std::string_view target, std::string_view message) const;
    bool contains(Level level, std::string_view target, std::string_view message) const {
        return count(level, target, message) > 0;
    }
    void clear();

private:
    std::shared_ptr<CaptureState> state_;
    const Subscriber* previous_;
};

}  // namespace platform::log::testing
