/*
 * Checks the template engine through the public calls of `Environment`: templates are added as
 * strings, rendered with a context, and the text or the error is compared with a fixed
 * expectation. Three constant tables cover output, evaluation errors and syntax errors, and the
 * loops over them build a new environment for each entry. The tests with a fixture share a small
 * set of inheriting templates to exercise block rendering. The rest cover includes, registered
 * callables, globals and parallel rendering.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/jinja/environment.hpp"
#include "platform/jinja/json.hpp"

namespace platform::jinja {
namespace {

// The ordered JSON type keeps object keys in the order they are written, so a context map can be
// iterated in source order. Malformed text makes `parse` throw, which fails the test that called
// it.
Value context(const char* json) { return from_json(nlohmann::ordered_json::parse(json)); }

// The template name is part of the input, because its ending decides whether output is escaped.
// The table shows `.html`, `.htm` and `.xml` escaping, with a trailing `.j2` ignored, while
// `page.html.txt` does not escape since only the last ending counts.
struct RenderCase {
    const char* name;
    const char* source;
    const char* context;
    const char* expected;
};

// Several entries sit on a boundary. 3 ** 39 still fits a signed 64-bit integer and prints
// exactly, while 3 ** 40 is about 1.2e19 and turns into a float, as does the 64-bit unsigned
// maximum. Lengths and slices count characters, not bytes, so 'héllo' gives 5. 'ab' * 500000 is
// exactly the permitted 1000000 bytes, and repeating an empty string or list is allowed for a huge
// count because the result stays empty.
constexpr RenderCase kRenderCases[] = {
    {"page.html", "{{ x }}", R"({"x": "& < > \" ' /"})", "&amp; &lt; &gt; &quot; &#x27; &#x2f;"},
    {"page.html", "{{ x|safe }}", R"({"x": "<b>'/'</b>"})", "<b>'/'</b>"},
    {"page.html", "{{ x|escape }}", R"({"x": "<b>"})", "&lt;b&gt;"},
    {"page.htm", "{{ x }}", R"({"x": "<"})", "&lt;"},
    {"feed.xml.j2", "{{ x }}", R"({"x": "<"})", "&lt;"},
    {"page.html.j2", "{{ x }}", R"({"x": "<"})", "&lt;"},
    {"script.js", "{{ x }}", R"({"x": "<"})", "<"},
    {"page.html.txt", "{{ x }}", R"({"x": "<"})", "<"},
    {"page.html", "[{{ user }}]", "{}", "[]"},
    {"page.html", "{% if pagination is defined %}paged{% else %}single{% endif %}", "{}", "single"},
    {"page.html", "{% if pagination is defined %}paged{% else %}single{% endif %}", R"({"pagination": null})", "paged"},
    {"page.html", "{{ n }} {{ f }} {{ t }} {{ z }}", R"({"n": 3, "f": 1.0, "t": true, "z": null})", "3 1.0 True None"},
    {"page.html", "{{ big }}", R"({"big": 18446744073709551615})", "1.8446744073709552e+19"},
    {"page.html", "{{ 'héllo'|length }}{{ '日本語'[-2:] }}", "{}", "5本語"},
    {"page.txt", "{{ [x] }}", R"({"x": "a\u0085\u007fb"})", "['a\\x85\\x7fb']"},  // C1 escaped as C0
    // Powers by squaring: a huge exponent is quick, and exact while it fits.
    {"page.txt", "{{ (-1) ** 4999999999 }} {{ 1 ** 9223372036854775807 }} {{ 0 ** 4999999999 }}", "{}", "-1 1 0"},
    {"page.txt", "{{ 2 ** 62 }} {{ 3 ** 39 }} {{ 3 ** 40 }} {{ 7 ** 0 }}", "{}",
     "4611686018427387904 4052555153018976267 1.2157665459056929e+19 1"},
    {"page.txt", "{{ ('ab' * 500000)|length }} {{ ([1, 2] * 500000)|length }} {{ 'ab' * -3 }}", "{}", "1000000 1000000 "},
    {"page.txt", "[{{ '' * 7333333578 }}] {{ [] * 7333333578 }}", "{}", "[] []"},
};

// A failed ASSERT leaves the whole test, so an entry that cannot be parsed or rendered also stops
// the entries after it, while wrong text is recorded and the loop goes on. The trace tells which
// entry a failure belongs to.
TEST(environment, renders_cases) {
    for (const auto& c : kRenderCases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.source);
        Environment env;
        ASSERT_TRUE(env.add_template(c.name, c.source));
        auto out = env.render(c.name, context(c.context));
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, c.expected);
    }
}

struct ErrorCase {
    const char* source;
    ErrorKind kind;
    const char* display;
};

constexpr ErrorCase kErrorCases[] = {
    {"line one\n{{ user.email }}", ErrorKind::Undefined, "'user' is undefined (in page.html:2)"},
    {"{{ d.missing.x }}", ErrorKind::Undefined, "'dict object' has no attribute 'missing' (in page.html:1)"},
    {"\n\n{{ 1 + 'a' }}", ErrorKind::Call, "unsupported operand type(s) for +: 'int' and 'str' (in page.html:3)"},
    {"{{ x|nosuch }}", ErrorKind::UnknownFilter, "no filter named 'nosuch' (in page.html:1)"},
    {"{% include 'absent.html' %}", ErrorKind::TemplateNotFound, "template not found: 'absent.html' (in page.html:1)"},
    {"{% macro m() %}\n{{ 1 // 0 }}{% endmacro %}{{ m() }}", ErrorKind::Call, "integer division or modulo by zero (in page.html:2)"},
    {"{% for a, b in [[1]] %}{% endfor %}", ErrorKind::InvalidOperation, "not enough values to unpack (expected 2, got 1) (in page.html:1)"},
    {"{{ 'ab' * 500001 }}", ErrorKind::Call, "repeated text too long, the limit is 1000000 bytes (in page.html:1)"},
    {"{{ 6804444 * [1, 2] }}", ErrorKind::Call, "repeated list too long, the limit is 1000000 items (in page.html:1)"},
};

// These templates must all be accepted by `add_template`, even with an unknown filter or an absent
// include, since the failure is expected only at render time. The context holds just an empty `d`,
// which leaves `user` undefined and `d.missing` without a value to look into.
TEST(environment, errors_carry_template_and_line) {
    for (const auto& c : kErrorCases) {
        SCOPED_TRACE(c.source);
        Environment env;
        ASSERT_TRUE(env.add_template("page.html", c.source));
        auto out = env.render("page.html", context(R"({"d": {}})"));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(out.error().display(), c.display);
    }
}

TEST(environment, error_in_included_template_names_that_template) {
    Environment env;
    ASSERT_TRUE(env.add_template("outer.html", "a\n{% include 'inner.html' %}"));
    ASSERT_TRUE(env.add_template("inner.html", "\n\n{{ nobody.name }}"));
    auto out = env.render("outer.html", Value(Map{}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().template_name, "inner.html");
    EXPECT_EQ(out.error().line, 3u);
}

struct SyntaxCase {
    const char* source;
    std::size_t line;
};

// Besides broken delimiters, the table holds two structural rules: the name after `endblock` must
// match its block, and one template may not define the same block twice.
constexpr SyntaxCase kSyntaxCases[] = {
    {"{% if x %}never closed", 1},
    {"ok\n{{ 1 + }}", 2},
    {"{% for x in %}{% endfor %}", 1},
    {"{% block a %}{% endblock b %}", 1},
    {"{% block a %}{% endblock %}{% block a %}{% endblock %}", 1},
    {"\n\n{% frobnicate %}", 3},
    {"{{ 'unterminated }}", 1},
    {"{# never closed", 1},
};

TEST(environment, refuses_templates_that_do_not_parse) {
    for (const auto& c : kSyntaxCases) {
        SCOPED_TRACE(c.source);
        Environment env;
        auto added = env.add_template("bad.html", c.source);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind, ErrorKind::Syntax);
        EXPECT_EQ(added.error().line, c.line);
        EXPECT_EQ(added.error().template_name, "bad.html");
        // A refused template must leave no entry behind under its name.
        EXPECT_FALSE(env.has_template("bad.html"));
    }
}

TEST(environment, missing_template_is_an_error) {
    Environment env;
    auto out = env.render("nope.html", Value(Map{}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::TemplateNotFound);
    // No template was being rendered yet, so the message lacks the "(in name:line)" ending that a
    // failed include carries.
    EXPECT_EQ(out.error().display(), "template not found: 'nope.html'");
}

// GoogleTest builds a new fixture object for each test, so a template that one test adds to `env`
// is not seen by the others.
class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.add_template("base.html", "<html>{% block title %}Base{% endblock %}|{% block main %}base main{% endblock %}|{% block side %}<{{ who }}>{% endblock %}</html>"));
        ASSERT_TRUE(env.add_template("child.html", "{% extends 'base.html' %}{% set who = 'child' %}{% block main %}<main>{{ text }}{% include 'part.html' %}{{ super() }}</main>{% endblock %}"));
        ASSERT_TRUE(env.add_template("part.html", "[{{ text }}]"));
    }
    Environment env;
};

// Only the requested block comes back, without the html wrapper of the base. The text is escaped
// both in the block and in the include, and `super()` adds "base main" from the parent.
TEST_F(BlockTest, renders_overriding_block_without_layout) {
    auto out = env.render_block("child.html", "main", context(R"({"text": "<t>"})"));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "<main>&lt;t&gt;[&lt;t&gt;]base main</main>");
}

// The child does not define `side`, so the base version is used, yet `who` comes from the `set` at
// the top level of the child.
TEST_F(BlockTest, renders_inherited_block_with_child_variables) {
    auto out = env.render_block("child.html", "side", Value(Map{}));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "<child>");
}

TEST_F(BlockTest, full_render_uses_layout) {
    auto out = env.render("child.html", context(R"({"text": "t"})"));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "<html>Base|<main>t[t]base main</main>|<child></html>");
}

TEST_F(BlockTest, missing_block_is_an_error) {
    auto out = env.render_block("child.html", "nosuch", Value(Map{}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::BlockNotFound);
}

// The requested `main` block has no error in it; the failure sits in `title`. Expecting an error
// pins down that `render_block` evaluates the whole template and does not return a block when
// another part fails.
TEST_F(BlockTest, evaluation_errors_of_the_whole_template_are_returned) {
    ASSERT_TRUE(env.add_template("broken.html", "{% extends 'base.html' %}{% block title %}{{ u.x }}{% endblock %}"));
    auto out = env.render_block("broken.html", "main", Value(Map{}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::Undefined);
}

TEST(environment, custom_filters_tests_and_functions) {
    Environment env;
    // The separator is taken from the first keyword argument whatever its name, and is empty when
    // none is given. With sep='-' the value 'ab' becomes "ab-ab".
    env.add_filter("twice", [](CallContext&, const Value& v, const Args& args) -> CallResult<Value> {
        std::string sep = args.keyword.empty() ? "" : args.keyword[0].value.to_string();
        return Value(v.to_string() + sep + v.to_string());
    });
    env.add_test("short", [](CallContext&, const Value& v, const Args&) -> CallResult<bool> { return v.to_string().size() < 3; });
    env.add_function("greet", [](CallContext&, const Args& args) -> CallResult<Value> { return Value("hi " + args.positional[0].to_string()); });
    env.add_global("site", Value("Velka"));
    ASSERT_TRUE(env.add_template("t.txt", "{{ 'ab'|twice(sep='-') }} {{ 'ab' is short }} {{ greet(site) }}"));
    auto out = env.render("t.txt", Value(Map{}));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "ab-ab True hi Velka");
}

// The second render uses the same environment with an empty context and must give the global
// again, so a context value may not stick after its render.
TEST(environment, context_overrides_globals) {
    Environment env;
    env.add_global("name", Value("global"));
    ASSERT_TRUE(env.add_template("t.txt", "{{ name }}"));
    EXPECT_EQ(*env.render("t.txt", Value(Map{{"name", Value("context")}})), "context");
    EXPECT_EQ(*env.render("t.txt", Value(Map{})), "global");
}

TEST(environment, renders_concurrently_from_one_environment) {
    Environment env;
    ASSERT_TRUE(env.add_template("t.html", "{% for i in items %}{{ loop.index }}{{ i }}{% endfor %}"));
    Value ctx = context(R"({"items": ["a", "b", "c"]})");
    std::vector<std::thread> threads;
    // Workers only count mismatches here, and the check itself runs once on the main thread. The
    // counter is atomic because eight threads may raise it at the same time.
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (*env.render("t.html", ctx) != "1a2b3c") ++wrong;
        });
    // The threads hold references to `env`, `ctx` and `wrong`, so they must finish before the
    // total is read and before those locals are destroyed. Destroying a thread that was not joined
    // would also end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace platform::jinja
