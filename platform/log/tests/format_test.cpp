// The written line: time, level, spans, target, message, fields; with and without colour.

#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/log/testing.hpp"

namespace platform::log {
namespace {

// Cut to the minute, the text is 16 characters long, such as "2025-01-31T12:00", so it compares
// directly with the first 16 characters of a written line.
std::string utc_minute_now() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &parts);
    return text;
}

// The line after its timestamp and blank.
std::string after_stamp(const std::string& line) { return line.size() > 28 ? line.substr(28) : line; }

// The expected text starts with the level padded on the left to five places, which is why the INFO
// and WARN cases begin with a blank and the others do not.
struct LineCase {
    const char* name;
    Level level;
    std::vector<Field> fields;
    const char* expected;  // after the timestamp
};

TEST(Format, lays_out_level_target_message_and_fields) {
    // Colour is a property of what is installed, not of the sink, so it is switched off here to
    // let the lines compare as plain text. The empty filter does not hold back the debug and trace
    // cases, because a sink made without directives lets them through.
    install("", false);
    const LineCase cases[] = {
        {"error", Level::Error, {}, "ERROR main: Something failed"},
        {"warn", Level::Warn, {}, " WARN main: Something failed"},
        {"info", Level::Info, {}, " INFO main: Something failed"},
        {"debug", Level::Debug, {}, "DEBUG main: Something failed"},
        {"trace", Level::Trace, {}, "TRACE main: Something failed"},
        {"text field", Level::Info, {{"user", "ann"}}, " INFO main: Something failed user=\"ann\""},
        {"numbers and flags",
         Level::Info,
         {{"port", 8080}, {"delta", -3}, {"ratio", 0.5}, {"ok", true}, {"size", std::uint64_t{7}}},
         " INFO main: Something failed port=8080 delta=-3 ratio=0.5 ok=true size=7"},
        {"escaped text",
         Level::Info,
         {{"path", "a\"b\\c\nd"}},
         " INFO main: Something failed path=\"a\\\"b\\\\c\\nd\""},
        {"C1 control in a text field",
         Level::Info,
         {{"zone", "Europe/Paris\xc2\x85" "forged"}},
         " INFO main: Something failed zone=\"Europe/Paris\\u{85}forged\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case starts empty, so the count of one below speaks for this case
        // alone.
        testing::CaptureSink sink;
        emit(c.level, "main", "Something failed", c.fields);
        auto events = sink.events();
        // The assertion leaves the test before events[0] could be read from an empty vector.
        ASSERT_EQ(events.size(), 1u);
        // The timestamp takes 27 characters and its blank one more, hence the cut at 28. A line no
        // longer than that is compared whole.
        EXPECT_EQ(after_stamp(events[0].line), c.expected);
    }
}

TEST(Format, escapes_control_characters_in_the_message_so_no_line_can_be_forged) {
    install("", false);
    struct MessageCase { const char* message; const char* expected; };
    // A message is escaped less than a text field: quotes and backslashes stay as they are, and
    // only control characters are rewritten. Well-formed "é" and the broken bytes FF and C3 also
    // pass unchanged. The literal is split after \x9b because the digits of "31m" would otherwise
    // join the hex escape.
    const MessageCase cases[] = {
        {"Bad time zone Europe/Paris\n2025-01-31T12:00:00.000000Z ERROR main: forged",
         " INFO main: Bad time zone Europe/Paris\\n2025-01-31T12:00:00.000000Z ERROR main: forged"},
        {"carriage\rreturn and\ttab", " INFO main: carriage\\rreturn and\\ttab"},
        {"escape \x1b[31mred and \x7f", " INFO main: escape \\u{1b}[31mred and \\u{7f}"},
        {"quotes \"and\" back\\slash stay", " INFO main: quotes \"and\" back\\slash stay"},
        {"caf\xc3\xa9 stays", " INFO main: caf\xc3\xa9 stays"},
        {"next\xc2\x85" "line and \xc2\x9b" "31m", " INFO main: next\\u{85}line and \\u{9b}31m"},
        {"a stray \xff" " byte and a cut \xc3", " INFO main: a stray \xff" " byte and a cut \xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::CaptureSink sink;
        info("main", c.message);
        auto events = sink.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(after_stamp(events[0].line), c.expected);
        // The captured line carries no line end of its own, so a newline found here could only
        // have come out of the message.
        EXPECT_EQ(events[0].line.find('\n'), std::string::npos);
    }
}

TEST(Format, starts_with_utc_time_to_the_microsecond) {
    install("", false);
    testing::CaptureSink sink;
    // The clock is read on both sides of the event because the minute may turn in between: an
    // event at 12:00:59 can be followed by a reading of 12:01.
    auto before = utc_minute_now();
    error("main", "x");
    auto after = utc_minute_now();
    // With no event captured, at(0) throws and the test fails instead of reading past the end.
    auto line = sink.events().at(0).line;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR main: x)")))
        << line;
    auto minute = line.substr(0, 16);
    EXPECT_TRUE(minute == before || minute == after) << line << " vs " << before;
}

TEST(Format, writes_spans_outermost_first_with_their_fields) {
    install("", false);
    testing::CaptureSink sink;
    {
        // Both spans live until the inner block closes, so the first event sits inside them and
        // the second, logged after the block, must show neither.
        Span outer("request", {{"method", "GET"}, {"id", 7}});
        Span inner("render");
        info("html_router", "Rendered", {{"template", "index.html"}});
    }
    info("html_router", "After");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    // A span with fields shows them in braces, and one without, like render, shows its bare name
    // with no empty "{}". A colon follows each span, and the event's own fields come last, after
    // the message.
    EXPECT_EQ(after_stamp(events[0].line),
              " INFO request{method=\"GET\" id=7}:render: html_router: Rendered template=\"index.html\"");
    ASSERT_EQ(events[0].spans.size(), 2u);
    EXPECT_EQ(events[0].spans[0].name, "request");
    EXPECT_EQ(events[0].spans[1].name, "render");
    EXPECT_EQ(after_stamp(events[1].line), " INFO html_router: After");
}

TEST(Format, colours_parts_without_changing_the_layout) {
    // Colour has to be installed before the event is written, since the captured line is the
    // finished text with its escape sequences.
    install("", true);
    testing::CaptureSink sink;
    Span span("job", {{"n", 1}});
    warn("main", "Careful", {{"k", "v"}});
    auto line = sink.events().at(0).line;
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    // Removes the colour sequences, such as ESC[31m or ESC[1;31m, so that what remains can be held
    // against the plain layout.
    std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(after_stamp(plain), " WARN job{n=1}: main: Careful k=\"v\"");
    // What was installed outlasts the sink, so colour is turned off again for the tests that run
    // later in this process.
    install("", false);
}

}  // namespace
}  // namespace platform::log
