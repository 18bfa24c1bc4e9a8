/*
 * Records log events in memory instead of writing them. A sink activates a subscriber whose
 * capture state is set, which makes emit() append to that state, and on destruction puts the
 * previous subscriber back. Sink and subscriber share the state, and its mutex guards the event
 * list on both sides.
 */
#include <fmt/format.h>

#include "subscriber.hpp"

namespace platform::log::testing {

// Where a name occurs twice the first field wins. The pointer points into this event and lasts no
// longer than its fields.
const Value* CapturedEvent::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::optional<std::string> CapturedEvent::field_text(std::string_view name) const {
    const Value* value = field(name);
    if (!value) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else return fmt::format("{}", v);
        },
        *value);
}

CaptureSink::CaptureSink(std::string_view directives) : state_(std::make_shared<CaptureState>()) {
    auto subscriber = std::make_unique<Subscriber>(
        Subscriber{Filter::parse(directives), active_subscriber()->colour, state_});
    previous_ = activate(std::move(subscriber));
}

CaptureSink::~CaptureSink() {
    reactivate(previous_);
    // The retired subscriber keeps the state alive; drop what it recorded.
    clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<CapturedEvent> CaptureSink::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::size_t CaptureSink::count(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& e : state_->events) n += e.level == level && e.target == target && e.message == message;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

}  // namespace platform::log::testing
