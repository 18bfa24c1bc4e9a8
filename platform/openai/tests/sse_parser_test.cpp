/*
 * Pins down how SseParser splits a server-sent event stream into events, whatever the sizes of the
 * pieces it is fed. Each stream is parsed whole and then again in three pieces, and the data of
 * the events must agree. The other tests check the exact byte at which an event comes out and what
 * happens past the size limit.
 */
#include <gtest/gtest.h>

#include "platform/openai/sse.hpp"

namespace platform::openai {
namespace {

// Only the data of each event is compared, so the event and id fields in a stream must merely
// leave it undisturbed.
struct SseCase {
    const char* name;
    std::string stream;
    std::vector<std::string> data;
};

std::vector<std::string> data_of(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.data);
    return out;
}

TEST(SseParser, yields_the_same_events_wherever_the_stream_is_cut) {
    // In "cr" the last event must come out on a bare \r, with no later byte to show whether a \n
    // follows. "comments_and_fields" also drops the space after the colon.
    const SseCase cases[] = {
        {"lf", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
        {"crlf", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
        {"cr", "data: x\r\rdata: y\r\r", {"x", "y"}},
        {"multi_line_data", "data: a\ndata: b\n\n", {"a\nb"}},
        {"comments_and_fields", ": keep-alive\n\nevent: message\nid: 3\ndata:x\n\n", {"x"}},
        {"unfinished_event_is_held_back", "data: a\n\ndata: b\n", {"a"}},
        {"byte_order_mark", "\xEF\xBB\xBF" "data: a\n\n", {"a"}},
        {"utf8_kept_whole", "data: \xC3\xBC\xE2\x82\xAC\n\n", {"\xC3\xBC\xE2\x82\xAC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SseParser whole;
            EXPECT_EQ(data_of(whole.feed(c.stream)), c.data);
        }
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            // The second cut starts at the first, so the middle piece may be empty; with both at 0
            // the whole stream arrives in the third feed.
            for (std::size_t second = cut; second <= c.stream.size(); second += 3) {
                SCOPED_TRACE(testing::Message() << "cuts at " << cut << " and " << second);
                SseParser parser;
                auto events = data_of(parser.feed(c.stream.substr(0, cut)));
                for (auto& d : data_of(parser.feed(c.stream.substr(cut, second - cut)))) events.push_back(d);
                for (auto& d : data_of(parser.feed(c.stream.substr(second)))) events.push_back(d);
                EXPECT_EQ(events, c.data);
            }
        }
    }
}

TEST(SseParser, byte_by_byte_feed_hands_out_each_event_when_it_closes) {
    SseParser parser;
    std::string stream = "data: one\n\ndata: two\n\n";
    std::vector<std::size_t> completed_at;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (!parser.feed(stream.substr(i, 1)).empty()) completed_at.push_back(i);
    }
    // "data: one" fills bytes 0 to 8 and its line ends are 9 and 10, so the first event closes at
    // 10; the second is 11 bytes later.
    EXPECT_EQ(completed_at, (std::vector<std::size_t>{10, 21}));
}

TEST(SseParser, refuses_an_event_beyond_the_limit) {
    SseParser parser;
    std::string huge = "data: " + std::string(SseParser::kMaxEventBytes + 1, 'x');
    parser.feed(huge);
    EXPECT_TRUE(parser.overflowed());
    // The blank line would normally close the event, but after an overflow nothing may come out.
    EXPECT_TRUE(parser.feed("\n\n").empty());
}

}  // namespace
}  // namespace platform::openai
