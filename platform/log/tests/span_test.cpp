// Spans on a thread, carried into other threads, and the capture sink itself.

#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/log/testing.hpp"

namespace platform::log {
namespace {

// Keeps the order of the event's spans, outermost first, so a single vector comparison checks
// their number, names and nesting.
std::vector<std::string> span_names(const testing::CapturedEvent& event) {
    std::vector<std::string> names;
    for (const auto& s : event.spans) names.push_back(s.name);
    return names;
}

TEST(Spans, end_with_their_scope) {
    testing::CaptureSink sink;
    {
        Span a("a");
        {
            // This span ends at the next closing brace while the outer one goes on, so "middle"
            // must carry just the outer span.
            Span b("b");
            info("t", "inner");
        }
        info("t", "middle");
    }
    info("t", "outer");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(span_names(events[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(span_names(events[1]), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(events[2].spans.empty());
}

TEST(Spans, context_carries_spans_to_another_thread) {
    testing::CaptureSink sink;
    SpanContext context;
    {
        Span request("request", {{"id", "r1"}});
        // The child is made while the request span is open, and the context is used after that
        // span has ended. It must therefore hold the spans and their fields itself rather than
        // rely on the guard.
        context = SpanContext::current().child("job");
    }
    // A new thread starts without spans, whatever its creator had open. Capturing by reference
    // works because the thread is joined before the context goes out of scope.
    std::thread worker([&] {
        info("t", "before");
        {
            // Enters the carried spans for this block only, so the event after it must again have
            // none.
            InSpan in(context);
            info("t", "inside");
        }
        info("t", "after");
    });
    // Joining first ensures that the worker's three events are recorded before they are read.
    worker.join();
    auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].spans.empty());
    EXPECT_EQ(span_names(events[1]), (std::vector<std::string>{"request", "job"}));
    ASSERT_EQ(events[1].spans[0].fields.size(), 1u);
    EXPECT_EQ(events[1].spans[0].fields[0].first, "id");
    EXPECT_TRUE(events[2].spans.empty());
}

TEST(CaptureSink, records_what_its_directives_let_pass) {
    // The directive covers targets below "common" from debug upwards. Of the three events, the
    // trace one is too fine and "main" is not named, which leaves one.
    testing::CaptureSink sink("common=debug");
    debug("common::storage::db", "Applying migrations", {{"count", 3}});
    trace("common::storage::db", "too fine");
    info("main", "other target");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(sink.contains(Level::Debug, "common::storage::db", "Applying migrations"));
    // Fields are read back as text, so the number 3 returns as "3", and an absent field gives no
    // value rather than an empty string.
    EXPECT_EQ(events[0].field_text("count"), "3");
    EXPECT_EQ(events[0].field_text("missing"), std::nullopt);
    sink.clear();
    EXPECT_TRUE(sink.events().empty());
}

TEST(CaptureSink, restores_the_previous_filter) {
    // Sets a known filter of errors only, so the checks after the block do not depend on which
    // tests ran earlier.
    install("", false);
    {
        testing::CaptureSink sink;
        EXPECT_TRUE(enabled(Level::Trace, "main"));
    }
    // The two answers belong together: trace off shows that the sink's wide filter is gone, and
    // error on shows that the earlier one is back rather than everything being silent.
    EXPECT_FALSE(enabled(Level::Trace, "main"));
    EXPECT_TRUE(enabled(Level::Error, "main"));
}

}  // namespace
}  // namespace platform::log
