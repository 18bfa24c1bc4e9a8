/*
 * Checks the template engine from template text to output: whole templates and single blocks,
 * escaping, dates and zones, the extra filters and globals, and the stop on a template that does
 * not parse. One table of small templates feeds the engine, which the fixture builds anew for each
 * test. A test renders a name from that table with a context and compares the resulting text. The
 * expected strings follow directly from the table, so a changed entry needs its tests changed with
 * it.
 */
#include "common/utils/template_engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/log/testing.hpp"

namespace common::utils::template_engine {
namespace {

// The engine receives a span over this array, whose static storage outlives every engine built on
// it. Templates refer to each other by the names given here: content/base.html extends base.html.
constexpr TemplateFile kTemplates[] = {
    {"base.html", "<html><title>{% block title %}Velka{% endblock %}</title>{% block main %}{% endblock %}</html>"},
    {"content/base.html", "{% extends 'base.html' %}{% block main %}<main>{{ text }}</main>{% endblock %}"},
    {"profile.html", "{{ user }}|{% if pagination is defined %}paged{% else %}single{% endif %}"},
    {"email.html", "{{ user.email }}"},
    {"dates.html", "{{ at|datetimeformat(format='short', tz=user.timezone) }}"},
    {"many_dates.html", "{% for at in dates %}{{ at|datetimeformat(format='short', tz=user.timezone) }};{% endfor %}"},
    {"extras.html", "{{ 1|pluralize }}{{ 2|pluralize }}{{ [1]|pluralize('y', 'ies') }}|{{ 1500|filesizeformat }}|{{ 'a long text here'|truncate(9, leeway=0) }}|{{ '<b>x</b>'|striptags }}|{{ at|dateformat(format='short', tz='UTC') }}|{{ at|timeformat(format='short', tz='UTC') }}"},
    {"globals.html", "{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{% set j = joiner() %}{{ j() }}x{{ j() }}y|{{ now()[:2] }}"},
};

// Parsing throws on malformed JSON, so a typo in a context fails the test with an exception and is
// not taken for a render error.
Value context(const char* json) { return from_json(nlohmann::ordered_json::parse(json)); }

class TemplateEngineTest : public ::testing::Test {
protected:
    TemplateEngine engine = create_template_engine(std::span<const TemplateFile>(kTemplates));
};

TEST_F(TemplateEngineTest, render_of_unknown_name_fails) {
    auto out = engine.render("nope.html", context("{}"));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("nope.html"), std::string::npos);
}

TEST_F(TemplateEngineTest, render_block_yields_only_the_overriding_block) {
    auto out = engine.render_block("content/base.html", "main", context(R"({"text": "hi"})"));
    ASSERT_TRUE(out) << out.error().display();
    // Neither the html wrapper nor the title of base.html appears; a full render of the same
    // template would include both.
    EXPECT_EQ(*out, "<main>hi</main>");
}

TEST_F(TemplateEngineTest, render_block_of_missing_block_fails) {
    EXPECT_FALSE(engine.render_block("content/base.html", "sidebar", context("{}")));
}

TEST_F(TemplateEngineTest, escapes_tags_unless_safe) {
    ASSERT_TRUE(engine.environment().has_template("content/base.html"));
    auto escaped = engine.render_block("content/base.html", "main", context(R"({"text": "<script>x</script>"})"));
    ASSERT_TRUE(escaped);
    // The slash is escaped as well, while the main tags, being template text and not a value, stay
    // as written.
    EXPECT_EQ(*escaped, "<main>&lt;script&gt;x&lt;&#x2f;script&gt;</main>");
}

TEST_F(TemplateEngineTest, attribute_of_absent_user_fails_while_user_alone_prints_nothing) {
    // Reading a member of the undefined user is an error, but printing user itself gives an empty
    // string. The second template therefore yields nothing before the bar and, with pagination
    // undefined too, takes the else branch.
    EXPECT_FALSE(engine.render("email.html", context("{}")));
    auto out = engine.render("profile.html", context("{}"));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "|single");
}

struct DateCase {
    const char* at;
    const char* tz;
    const char* expected;
};

// At 23:30 UTC, Johannesburg (+2) is at 01:30 on the next day. Helsinki has summer time in July,
// so 10:00 becomes 13:00; New York in January is five hours behind. An offset in the input counts:
// 12:05+02:00 is 10:05 UTC. Seconds and fractions are dropped, and an empty or unknown zone falls
// back to UTC.
constexpr DateCase kDateCases[] = {
    {"2025-01-31T12:05:00Z", "Africa/Johannesburg", "2025-01-31 14:05"},
    {"2025-01-31T23:30:00.123456Z", "Africa/Johannesburg", "2025-02-01 01:30"},
    {"2025-07-01T10:00:00Z", "Europe/Helsinki", "2025-07-01 13:00"},
    {"2025-01-01T10:00:00Z", "America/New_York", "2025-01-01 05:00"},
    {"2025-01-31T12:05:00Z", "", "2025-01-31 12:05"},
    {"2025-01-31T12:05:00Z", "Not/AZone", "2025-01-31 12:05"},
    {"2025-01-31T12:05:00+02:00", "UTC", "2025-01-31 10:05"},
};

TEST_F(TemplateEngineTest, datetimeformat_short_converts_to_the_users_zone) {
    for (const auto& c : kDateCases) {
        SCOPED_TRACE(std::string(c.at) + " " + c.tz);
        Value ctx = Value(platform::jinja::Map{{"at", Value(c.at)}, {"user", Value(platform::jinja::Map{{"timezone", Value(c.tz)}})}});
        auto out = engine.render("dates.html", ctx);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, c.expected);
    }
}

TEST_F(TemplateEngineTest, an_empty_zone_is_utc_without_a_warning_and_an_unknown_one_warns) {
    struct ZoneCase {
        const char* tz;
        std::size_t warnings;
    };
    // The template applies the filter once per date, so three dates in an unknown zone give three
    // warnings, not one per render. The output is the same for all three zones; only the log tells
    // them apart.
    for (const auto& c : {ZoneCase{"", 0}, ZoneCase{"UTC", 0}, ZoneCase{"Not/AZone", 3}}) {
        SCOPED_TRACE(c.tz);
        // Created inside the loop so that each row counts its own warnings from zero.
        platform::log::testing::CaptureSink logs("warn");
        // Doubled braces are literal ones to fmt; only the single pair takes the zone. The
        // formatted string lives until the end of the full expression, long enough for context to
        // parse it.
        auto out = engine.render("many_dates.html", context(fmt::format(R"({{"dates": ["2025-01-31T12:05:00Z",
            "2025-02-01T00:00:00Z", "2025-02-02T08:30:00Z"], "user": {{"timezone": "{}"}}}})", c.tz).c_str()));
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, "2025-01-31 12:05;2025-02-01 00:00;2025-02-02 08:30;");
        EXPECT_EQ(logs.events().size(), c.warnings);
    }
}

TEST_F(TemplateEngineTest, datetimeformat_of_a_non_date_fails) {
    // Covers text that is no date, a value of the wrong type and an absent one. The absent value
    // fails here, although printed without the filter it would give an empty string.
    for (const char* json : {R"({"at": "yesterday", "user": {"timezone": "UTC"}})", R"({"at": [1], "user": {"timezone": "UTC"}})",
                             R"({"user": {"timezone": "UTC"}})"}) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(engine.render("dates.html", context(json)));
    }
}

TEST_F(TemplateEngineTest, extra_filters) {
    auto out = engine.render("extras.html", context(R"({"at": "2025-03-04T05:06:07Z"})"));
    ASSERT_TRUE(out) << out.error().display();
    // pluralize adds nothing for 1, "s" for 2 and "y" for a list of one, hence "sy". 1500 is
    // divided by 1000, not 1024. Truncating to 9 leaves 6 characters beside the three dots, "a
    // long", which is cut back at its last space to "a".
    EXPECT_EQ(*out, "sy|1.5 kB|a...|x|2025-03-04|05:06");
}

TEST_F(TemplateEngineTest, extra_globals) {
    auto out = engine.render("globals.html", context("{}"));
    ASSERT_TRUE(out) << out.error().display();
    // The cycler gives a, then b. The joiner gives nothing on its first call and a comma with a
    // space on the next. The first two characters of now() are the century, so "20" holds through
    // 2099.
    EXPECT_EQ(*out, "abx, y|20");
}

TEST_F(TemplateEngineTest, copies_share_the_templates) {
    TemplateEngine copy = engine;
    // Compares addresses, not contents: a copy refers to the very same environment.
    EXPECT_EQ(&copy.environment(), &engine.environment());
}

// A minimal type for the concept check below: a const accessor named template_engine is what it
// offers and int lacks.
struct Holder {
    TemplateEngine engine;
    const TemplateEngine& template_engine() const { return engine; }
};
static_assert(ProvidesTemplateEngine<Holder>);
static_assert(!ProvidesTemplateEngine<int>);

TEST(create_template_engine, stops_on_a_template_that_does_not_parse) {
    // An if tag without a condition is a syntax error, so the failure comes while the engine is
    // built, before any render.
    constexpr TemplateFile bad[] = {{"broken.html", "{% if %}"}};
    // The statement runs in a child process, so its exit does not end the test run. Both the exit
    // code 101 and the message on standard error must match.
    EXPECT_EXIT(create_template_engine(std::span<const TemplateFile>(bad)), ::testing::ExitedWithCode(101),
                "Embedded an invalid template");
}

}  // namespace
}  // namespace common::utils::template_engine
