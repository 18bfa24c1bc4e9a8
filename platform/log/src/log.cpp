/*
 * Holds the active subscriber and carries events from emit() to the output or to a capture.
 * Readers load one atomic pointer without taking a lock, while installing appends to a retained
 * list and swaps that pointer. Separate mutexes guard installing and writing, so changing the
 * subscriber doesn't wait for a slow write.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/text/utf8.hpp"
#include "subscriber.hpp"

namespace platform::log {
namespace {

const Subscriber kStartup{Filter::errors_only(), false, nullptr};

std::atomic<const Subscriber*> g_active{&kStartup};

std::mutex g_install_mutex;
std::vector<std::unique_ptr<Subscriber>> g_retained;  // never freed: see activate()

std::mutex g_write_mutex;

// Colour stays on unless NO_COLOR holds a non-empty, valid text.
bool colour_from_env() {
    const char* value = std::getenv("NO_COLOR");
    if (!value || !*value) return true;
    return !platform::text::utf8::is_valid(value);
}

}  // namespace

// The acquire pairs with the release in activate() and reactivate(), so a thread that sees the
// pointer also sees the filled subscriber.
const Subscriber* active_subscriber() { return g_active.load(std::memory_order_acquire); }

const Subscriber* activate(std::unique_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    g_retained.push_back(std::move(subscriber));
    // The address stays valid when the vector grows, since only the unique_ptr moves and not the
    // object it owns.
    return g_active.exchange(g_retained.back().get(), std::memory_order_acq_rel);
}

void reactivate(const Subscriber* subscriber) { g_active.store(subscriber, std::memory_order_release); }

void write_line(Output output, std::string_view text) {
    const int fd = output == Output::StandardOutput ? STDOUT_FILENO : STDERR_FILENO;
    // Held across the whole loop, so that a line needing several writes isn't mixed with another
    // thread's.
    std::lock_guard lock(g_write_mutex);
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void install(std::string_view directives, bool colour, Output output) {
    std::vector<std::string> notes;
    auto filter = Filter::parse(directives, &notes);
    // Written directly, past any filter, so the notes appear even when the new directives would
    // let nothing pass.
    for (const auto& note : notes) write_stderr(note + "\n");
    activate(std::make_unique<Subscriber>(Subscriber{std::move(filter), colour, nullptr, output}));
}

void init_from_env(Output output) {
    const char* directives = std::getenv("VELKA_LOG");
    install(directives ? directives : "", colour_from_env(), output);
}

bool enabled(Level level, std::string_view target) { return active_subscriber()->filter.enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    // Loaded once, so filter, colour and destination belong to the same subscriber even if another
    // is installed meanwhile. The filter is asked again because emit() can be called without
    // enabled().
    const Subscriber* subscriber = active_subscriber();
    if (!subscriber->filter.enabled(level, target)) return;
    const SpanNode* spans = current_span();
    auto line = format_line(std::chrono::system_clock::now(), level, target, message, fields, spans,
                            subscriber->colour);
    if (subscriber->capture) {
        testing::CapturedEvent event{level, std::string(target), std::string(message), {}, {}, std::move(line)};
        for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
        for (auto* node = spans; node; node = node->parent.get()) {
            // Inserting at the front turns the inner-to-outer walk into outermost first.
            event.spans.insert(event.spans.begin(), testing::CapturedSpan{node->name, node->fields});
        }
        std::lock_guard lock(subscriber->capture->mutex);
        subscriber->capture->events.push_back(std::move(event));
        return;
    }
    // Added before writing so that text and line break go out together; captured lines have
    // already returned without it.
    line += '\n';
    write_line(subscriber->output, line);
}

}  // namespace platform::log
