#pragma once
// The installed subscriber and the pieces that write an event; private to the module.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"
#include "platform/log/testing.hpp"

namespace platform::log {

struct SpanNode {
    std::string name;
    std::vector<std::pair<std::string, Value>> fields;
    std::shared_ptr<const SpanNode> parent;
};

namespace testing {
struct CaptureState {
    std::mutex mutex;
    std::vector<CapturedEvent> events;
};
}  // namespace testing

struct Subscriber {
    Filter filter;
    bool colour = false;
    std::shared_ptr<testing::CaptureState> capture;  // set while a CaptureSink is alive
    Output output = Output::StandardError;
};

const Subscriber* active_subscriber();

// Makes `subscriber` the active one and keeps it alive for the rest of the process, so a thread
// that loaded the previous pointer never reads freed memory. Returns the one it replaced.
const Subscriber* activate(std::unique_ptr<Subscriber> subscriber);
// Makes a subscriber returned by activate() active again.
void reactivate(const Subscriber* subscriber);

// The spans current on this thread, innermost first (null when none).
const SpanNode* current_span();

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, const SpanNode* innermost,
                        bool colour);

// Whole line, one write (retried only for the part a short write left).
void write_line(Output output, std::string_view text);
inline void write_stderr(std::string_view text) { write_line(Output::StandardError, text); }

}  // namespace platform::log
