/*
 * Keeps the current span chain of each thread. Entering swaps a chain in and leaving puts the old
 * one back, so nested scopes must end in reverse order, on the thread that entered them.
 */
#include "subscriber.hpp"

namespace platform::log {
namespace {

thread_local SpanContext t_current;

}  // namespace

const SpanNode* current_span() { return t_current.innermost(); }

SpanContext SpanContext::current() { return t_current; }

SpanContext SpanContext::child(std::string_view name, std::initializer_list<Field> fields) const {
    auto node = std::make_shared<SpanNode>();
    node->name = std::string(name);
    node->fields.reserve(fields.size());
    for (const auto& f : fields) node->fields.emplace_back(std::string(f.name), f.value);
    // Points at the parent without changing it, so several children can share one chain.
    node->parent = node_;
    return SpanContext(std::move(node));
}

InSpan::InSpan(SpanContext context) : previous_(std::exchange(t_current, std::move(context))) {}

InSpan::~InSpan() { t_current = std::move(previous_); }

// Relies on context_ being declared before entered_, which copies it.
Span::Span(std::string_view name, std::initializer_list<Field> fields)
    : context_(SpanContext::current().child(name, fields)), entered_(context_) {}

}  // namespace platform::log
