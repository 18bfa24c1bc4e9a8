// Renders each case with our engine and with Jinja2 (python3-jinja2, the reference), and
// compares the outputs byte for byte. Our escaping writes ' " / as &#x27; &quot; &#x2f; where
// Jinja2 writes &#39; &#34; and a bare /, so our output is brought to Jinja2's forms first.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/jinja/environment.hpp"
#include "platform/jinja/json.hpp"

namespace platform::jinja {
namespace {

// One template set with its input. There is no field for the expected text, since both the output
// and whether rendering should fail at all come from the reference, so a new case needs only
// sources and a context.
struct OracleCase {
    // Used only to label failures. An ending such as `_fails` has no effect on how the case is
    // judged.
    const char* name;
    // A vector of pairs keeps the written order, which is what makes "the first" meaningful. The
    // endings of these names matter too, because they switch escaping on or off.
    std::vector<std::pair<std::string, std::string>> templates;  // the first is rendered
    // JSON text that is parsed once for the reference and once more for our engine, so both sides
    // start from the same source. It must be valid JSON, because neither of those two parses
    // suppresses exceptions.
    const char* context;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The test depends on its order being fixed, because the answers of the reference are
// matched to the cases by position and not by name.
const std::vector<OracleCase>& cases() {
    // Many entries target Python behaviour that is easy to get wrong. Integer division rounds
    // down, so -7 // 2 is -4, and `round` goes to the even neighbour, so 2.5 gives 2.0 and 3.5
    // gives 4.0. A loop filter runs before the loop variables are computed: with items 1, 2, 3 and
    // the condition x > 1, the value 2 has index 1 and the length is 2. A `set` inside a loop ends
    // with its iteration, so a sum across iterations needs a `namespace`, as in the entry that
    // totals 6.
    static const std::vector<OracleCase> kCases = {
        {"plain_text_and_trailing_newline", {{"a.html", "Hello\nworld\n"}}, "{}"},
        {"variables_and_escaping", {{"a.html", "<p>{{ name }}</p>{{ html|safe }}{{ html|e }}{{ html|escape|e }}{{ q }}"}},
         R"({"name": "Tom & \"Jerry\" <x>", "html": "<b>b</b>", "q": "it's a/b"})"},
        {"no_escaping_outside_html", {{"a.txt", "{{ html }} {{ html|e }}"}}, R"({"html": "<b>'&'</b>"})"},
        {"xml_and_j2_names_escape", {{"a.xml.j2", "{{ x }}{% include 'b.htm' %}{% include 'c.txt' %}"}, {"b.htm", "{{ x }}"}, {"c.txt", "{{ x }}"}},
         R"({"x": "<&>"})"},
        {"whitespace_control",
         {{"a.html", "  {%- if true -%}  \n  x  \n  {%- endif %}  \n{# c #}\ny\n{%- for i in [1,2] %}\n  [{{- i -}}]\n{% endfor -%}\n z {{- ' w ' -}} !\n\n"}}, "{}"},
        {"default_whitespace_keeps_newlines",
         {{"a.html", "<ul>\n{% for i in items %}\n  <li>{{ i }}</li>\n{% endfor %}\n</ul>\n{# note #}\n{% if x %}yes{% else %}no{% endif %}\n"}},
         R"({"items": [1, 2], "x": false})"},
        {"comments_and_raw", {{"a.html", "a{# {{ hidden }} #}b{% raw %}{{ not parsed }}{% endraw %}c{#- trim -#}   d"}}, "{}"},
        {"if_elif_else", {{"a.html", "{% for n in [0, 1, 2, 3] %}{% if n == 0 %}zero{% elif n == 1 %}one{% elif n is even %}even{% else %}odd{% endif %},{% endfor %}"}}, "{}"},
        {"loop_variables",
         {{"a.html", "{% for x in items %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.revindex }}/{{ loop.revindex0 }}/{{ loop.first }}/{{ loop.last }}/{{ loop.length }}/{{ loop.cycle('a', 'b') }}/{{ loop.previtem }}/{{ loop.nextitem }};{% endfor %}"}},
         R"({"items": ["x", "y", "z"]})"},
        {"loop_filter_and_else",
         {{"a.html", "{% for x in items if x > 1 %}{{ loop.index }}:{{ x }}/{{ loop.length }} {% else %}none{% endfor %}|{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in missing %}x{% else %}missing{% endfor %}"}},
         R"({"items": [1, 2, 3]})"},
        {"loop_tuple_unpacking_and_items",
         {{"a.html", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for (a, b) in pairs %}{{ a }}{{ b }}{% endfor %}{% for k in d %}{{ k }}{% endfor %}{% for c in 'héllo' %}{{ c }}.{% endfor %}"}},
         R"({"d": {"b": 1, "a": [1, 2]}, "pairs": [[1, "x"], [2, "y"]]})"},
        {"nested_loops_and_scoping",
         {{"a.html", "{% set x = 'outer' %}{% for i in [1, 2] %}{% set x = 'inner' ~ i %}{% for j in [1, 2] %}{{ loop.index }}{{ x }}{% endfor %}{% endfor %}{{ x }}|{% if true %}{% set y = 5 %}{% endif %}{{ y }}"}}, "{}"},
        {"set_forms", {{"a.html", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [a, b] %}{{ c }}{% set t %}<i>{{ a }}</i>{% endset %}{{ t }}{% set u | upper %}abc{% endset %}{{ u }}"}}, "{}"},
        {"namespace_in_loop", {{"a.html", "{% set ns = namespace(total=0) %}{% for i in [1, 2, 3] %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }}"}}, "{}"},
        {"inline_if_and_conditional",
         {{"a.html", "{{ 'yes' if flag else 'no' }}|{{ 'shown' if flag }}|{{ 'hidden' if not flag }}|{{ a if a is defined else 'dflt' }}"}},
         R"({"flag": true})"},
        {"literals_and_repr",
         {{"a.html", "{{ [1, 'a', none, true, 1.5, (1, 2), {'k': 'v'}] }}|{{ (1,) }}|{{ () }}|{{ {'a': [1]} }}|{{ \"it's\" }}|{{ ['it\\'s', \"q\\\"\"] }}"}}, "{}"},
        {"float_printing",
         {{"a.txt", "{{ 1.0 }} {{ 1e16 }} {{ 1e15 }} {{ 0.1 + 0.2 }} {{ 1 / 3 }} {{ 10 / 2 }} {{ 0.00001 }} {{ 0.0001 }} {{ -0.0 }} {{ 2.5e-7 }} {{ 123456789.123 }} {{ f }} {{ big }} {{ 3.0 * 2 }}"}},
         R"({"f": 2.675, "big": 1.2345678901234568e+20})"},
        {"arithmetic",
         {{"a.txt", "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 7.5 // 2 }} {{ 1 + 2 * 3 - 4 }} {{ (1 + 2) * 3 }} {{ -x }} {{ 'ab' * 3 }} {{ [1] + [2] }} {{ 'a' + 'b' }} {{ true + 1 }} {{ 5 - 2.5 }}"}},
         R"({"x": 4})"},
        {"comparisons_and_logic",
         {{"a.txt", "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ true == 1 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 'a' in 'abc' }} {{ 'z' not in 'abc' }} {{ 2 in [1, 2] }} {{ 'k' in d }} {{ not 1 == 2 }} {{ 0 or 'x' }} {{ 1 and 'y' }} {{ none or [] }} {{ missing == none }} {{ missing is undefined }}"}},
         R"({"d": {"k": 1}})"},
        {"concat_and_markup",
         {{"a.html", "{{ s ~ h|safe }}|{{ h|safe ~ s }}|{{ s + h|safe }}|{{ n ~ 1 ~ none ~ missing }}|{{ [s, h|safe]|join(', ') }}|{{ [s, s]|join('<br>') }}"}},
         R"({"s": "<x>", "h": "<b>", "n": "n"})"},
        {"slicing",
         {{"a.txt", "{{ s[:3] }}|{{ s[-3:] }}|{{ s[1:-1] }}|{{ s[::-1] }}|{{ s[::2] }}|{{ l[-2:] }}|{{ l[:-1] }}|{{ l[10:] }}|{{ l[-10:2] }}|{{ u[:2] }}|{{ u[-1] }}|{{ l[-1] }}|{{ l[1] }}"}},
         R"({"s": "abcdefgh", "l": [1, 2, 3, 4], "u": "héllo wörld"})"},
        {"attributes_and_subscripts",
         {{"a.html", "{{ user.name }}|{{ user['name'] }}|{{ user.tags[0] }}|{{ user.tags.1 }}|{{ user.missing }}|{{ user.none_field.x }}|{{ missing }}|{{ d[k] }}"}},
         R"({"user": {"name": "Ann", "tags": ["a", "b"], "none_field": null}, "d": {"x": "X"}, "k": "x"})"},
        {"tests", {{"a.html", "{{ x is defined }}{{ y is defined }}{{ y is undefined }}{{ z is none }}{{ x is not none }}{{ z is not none }}{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ x is string }}{{ 1 is number }}{{ d is mapping }}{{ x is sameas x }}{{ 2 is in [1, 2] }}{{ 3 is gt(2) }}"}},
         R"({"x": "s", "z": null, "d": {}})"},
        {"default_filter",
         {{"a.html", "{{ missing|default('d') }}|{{ ''|default('d') }}|{{ ''|default('d', true) }}|{{ false|default('d', boolean=true) }}|{{ none|default('d') }}|{{ missing|d('x') }}|{{ 0|default(5, true) }}|{{ missing|default }}"}}, "{}"},
        {"length_and_text_filters",
         {{"a.html", "{{ 'héllo'|length }} {{ [1, 2]|count }} {{ d|length }} {{ missing|length }} {{ '  pad  '|trim }}|{{ 'xxaxx'|trim('x') }}|{{ 42|string ~ 1 }} {{ none|string }} {{ 'AbC'|lower }}{{ 'éa'|upper }} {{ 'hello world'|capitalize }} {{ 'hello big world'|title }}"}},
         R"({"d": {"a": 1, "b": 2}})"},
        {"round_filter",
         {{"a.txt", "{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 3|round }} {{ -2.5|round }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 1.23456|round(3) }} {{ 1234.5|round(-2) }} {{ 0.5|round }} {{ 1.5|round }}"}}, "{}"},
        {"join_first_last_replace",
         {{"a.html", "{{ [1, 2, 3]|join('-') }}|{{ [1, 2]|join }}|{{ users|join(', ', attribute='name') }}|{{ [1, 2]|first }}{{ [1, 2]|last }}{{ 'ab'|first }}{{ 'ab'|last }}{{ {'a': 1}|first }}|{{ []|first }}|{{ 'aXbXc'|replace('X', '-') }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'a<b'|replace('<', '&') }}"}},
         R"({"users": [{"name": "a"}, {"name": "b"}]})"},
        {"tojson_filter",
         {{"a.html", "<script>var x = {{ data|tojson }};</script>{{ 'a\\'b<c>&'|tojson }}{{ [1.0, 2, none, true]|tojson }}{{ 'é☃'|tojson }}{{ {'b': 1, 'a': 2}|tojson(indent=2) }}"}},
         R"({"data": {"z": 1, "a": "</script>", "m": [1.5, null]}})"},
        {"filters_with_keyword_arguments",
         {{"a.html", "{{ long|truncate(10) }}|{{ long|truncate(10, killwords=true) }}|{{ long|truncate(length=12, end='…') }}|{{ 'x'|default(default_value='y') }}|{{ items|join(d='+') }}|{{ items|sort(reverse=true)|join }}|{{ users|map(attribute='name')|join }}|{{ items|select('odd')|list }}|{{ users|selectattr('admin')|map(attribute='name')|list }}"}},
         R"({"long": "the quick brown fox jumps over", "items": [3, 1, 2], "users": [{"name": "a", "admin": true}, {"name": "b", "admin": false}]})"},
        {"more_filters",
         {{"a.html", "{{ -3|abs }} {{ '42'|int + 1 }} {{ 'x'|int(7) }} {{ '2.5'|float }} {{ [3, 1]|reverse|list }} {{ 'abc'|reverse }} {{ [1, 2, 3]|sum }} {{ [1, 5, 2]|max }} {{ [4, 2]|min }} {{ 'a b  c'|wordcount }} {{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ d|items|list }} {{ '<p>a  <b>b</b> &amp; c</p>'|striptags }} {{ 1000|filesizeformat }} {{ 123456789|filesizeformat }} {{ 1|filesizeformat }} {{ 2048|filesizeformat(true) }}"}},
         R"({"d": {"k": "v"}})"},
        {"string_methods",
         {{"a.html", "{{ s.upper() }} {{ s.startswith('He') }} {{ s.endswith('x') }} {{ s.split(' ') }} {{ '  t  '.strip() }} {{ s.replace('l', 'L') }} {{ d.get('a') }} {{ d.get('z', 'dflt') }} {{ d.keys()|list }} {{ d.values()|list }}"}},
         R"({"s": "Hello world", "d": {"a": 1, "b": 2}})"},
        {"macro_calls",
         {{"a.html", "{% macro icon(name, cls='w-4') %}<i class=\"{{ cls }}\">{{ name }}</i>{% endmacro %}{{ icon('<home>') }}{{ icon('x', cls='big') }}{{ icon(name='y') }}{% macro args() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ args(1, 2, k=3) }}{% set out = icon('s') %}{{ out }}{{ out|length }}"}}, "{}"},
        {"macro_sees_template_variables_not_caller_locals",
         {{"a.html", "{% set g = 'global' %}{% macro m() %}{{ g }}-{{ i }}{% endmacro %}{% for i in [1] %}{{ m() }}{% endfor %}"}}, "{}"},
        {"extends_with_blocks_and_super",
         {{"child.html", "{% extends 'base.html' %}{% block title %}Child - {{ super() }}{% endblock %}{% block main %}<main>{{ content }}</main>{% endblock %}ignored"},
          {"base.html", "<title>{% block title %}Velka{% endblock %}</title>\n{% block main %}default{% endblock %}\n{% block footer %}<footer>{{ year }}</footer>{% endblock %}"}},
         R"({"content": "<c>", "year": 2025})"},
        {"three_level_extends",
         {{"page.html", "{% extends 'layout.html' %}{% block inner %}page[{{ super() }}]{% endblock %}{% block head %}{{ super() }}+page{% endblock %}"},
          {"layout.html", "{% extends 'root.html' %}{% block body %}<div>{% block inner %}layout-inner{% endblock %}</div>{% endblock %}{% block head %}{{ super() }}+layout{% endblock %}"},
          {"root.html", "<head>{% block head %}root{% endblock %}</head><body>{% block body %}root-body{% endblock %}</body>"}},
         "{}"},
        {"nested_blocks_overridden_inside",
         {{"c.html", "{% extends 'b.html' %}{% block inner %}C{% endblock %}"},
          {"b.html", "<outer>{% block outer %}[{% block inner %}B{% endblock %}]{% endblock %}</outer>"}},
         "{}"},
        {"child_top_level_set_visible_in_parent",
         {{"c.html", "{% extends 'b.html' %}{% set title = 'From child' %}{% block main %}{{ title }}{% endblock %}"},
          {"b.html", "<h1>{{ title }}</h1>{% block main %}{% endblock %}"}},
         "{}"},
        {"blocks_do_not_see_loop_variables",
         {{"a.html", "{% for i in [1, 2] %}{% block b %}[{{ i }}]{% endblock %}{% endfor %}{% for i in [1] %}{% block s scoped %}({{ i }}){% endblock %}{% endfor %}"}}, "{}"},
        {"include_sees_context_loop_and_set_variables",
         {{"a.html", "{% set prefix = '#' %}{% for item in items %}{% include 'item.html' %}{% endfor %}{% include 'none.html' ignore missing %}{% include ['none.html', 'other.html'] %}"},
          {"item.html", "<li>{{ prefix }}{{ item.name }}{{ title }}</li>\n"}, {"other.html", "other {{ prefix }}"}},
         R"({"items": [{"name": "a"}, {"name": "<b>"}], "title": "!"})"},
        {"include_of_extending_template",
         {{"a.html", "[{% include 'c.html' %}]"}, {"c.html", "{% extends 'b.html' %}{% block x %}C{{ v }}{% endblock %}"}, {"b.html", "<{% block x %}B{% endblock %}>"}},
         R"({"v": 1})"},
        {"include_sets_do_not_leak", {{"a.html", "{% set v = 1 %}{% include 'i.html' %}{{ v }}"}, {"i.html", "{% set v = 2 %}{{ v }}"}}, "{}"},
        {"filter_block_and_with",
         {{"a.html", "{% filter upper %}hello {{ name }}{% endfilter %}|{% with a = 1, b = 'x' %}{{ a }}{{ b }}{% endwith %}{{ a }}"}},
         R"({"name": "<w>"})"},
        {"globals_range_cycler_joiner_dict",
         {{"a.html", "{{ range(3)|list }}{{ range(1, 10, 3)|list }}{% set c = cycler('odd', 'even') %}{% for i in range(3) %}{{ c.next() }}{% endfor %}{% set j = joiner(' | ') %}{% for i in [1, 2, 3] %}{{ j() }}{{ i }}{% endfor %}{{ dict(a=1, b=2) }}"}}, "{}"},
        {"loop_changed", {{"a.html", "{% for x in [1, 1, 2, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}"}}, "{}"},
        {"string_literals", {{"a.txt", "{{ 'a' 'b' }} {{ \"tab\\tnew\\nline\" }} {{ '\\u00e9' }} {{ 1_000 }} {{ 1.5e3 }}"}}, "{}"},
        {"undefined_lenient", {{"a.html", "[{{ missing }}][{% for x in missing %}x{% endfor %}][{{ missing|length }}][{% if missing %}t{% else %}f{% endif %}][{{ d.nope }}]"}}, R"({"d": {}})"},
        {"attribute_of_undefined_fails", {{"a.html", "{{ user.email }}"}}, "{}"},
        {"attribute_of_missing_key_fails", {{"a.html", "{{ d.missing.x }}"}}, R"({"d": {}})"},
        {"undefined_arithmetic_fails", {{"a.html", "{{ missing + 1 }}"}}, "{}"},
        {"missing_template_fails", {{"a.html", "{% include 'nope.html' %}"}}, "{}"},
        {"type_error_fails", {{"a.html", "{{ 1 + 'a' }}"}}, "{}"},
        {"division_by_zero_fails", {{"a.html", "{{ 1 / 0 }}"}}, "{}"},
        {"unknown_filter_fails", {{"a.html", "{{ 1|nosuchfilter }}"}}, "{}"},
        {"syntax_error_fails", {{"a.html", "{% if x %}unclosed"}}, "{}"},
        {"page_like",
         {{"dashboard/base.html", "{% extends 'body_base.html' %}{% block title %}Velka - Dashboard{% endblock %}{% block main %}{% include 'dashboard/list.html' %}{% endblock %}"},
          {"body_base.html", "{% extends 'head_base.html' %}{% block body %}<body>\n{% include 'nav.html' %}\n<main>{% block main %}{% endblock %}</main>\n{% if user %}<aside>{{ user.email }}</aside>{% endif %}\n</body>{% endblock %}"},
          {"head_base.html", "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>{% block title %}Velka{% endblock %}</title>{% block head %}{% endblock %}</head>\n{% block body %}{% endblock %}\n</html>\n"},
          {"nav.html", "<nav>{{ query_param|default('') }}</nav>"},
          {"dashboard/list.html",
           "{% macro icon(name) %}{% if name == 'url' %}<i>link</i>{% else %}<i>doc</i>{% endif %}{% endmacro %}\n<ul>\n{% for item in items %}\n  <li id=\"item-{{ item.id }}\" class=\"{{ loop.cycle('odd', 'even') }}\">{{ icon(item.kind) }} {{ item.title|trim }} {{ item.score|round(2) }}{% if item.tags %} ({{ item.tags|join(', ') }}){% endif %}{% if not loop.last %},{% endif %}</li>\n{% else %}\n  <li>No content found.</li>\n{% endfor %}\n</ul>\n{% if pagination is defined and pagination.total > 0 %}Showing {{ pagination.start }}-{{ pagination.end }}{% endif %}"}},
         R"({"user": {"email": "a@b.c"}, "items": [{"id": 1, "kind": "url", "title": " A & B ", "score": 0.12345, "tags": ["x", "<y>"]}, {"id": 2, "kind": "text", "title": "C", "score": 1, "tags": []}], "pagination": {"total": 2, "start": 1, "end": 2}})"},
    };
    return kCases;
}

// Applied to our output alone; the text from Jinja2 stays as it is. It cannot tell an escaped
// character from the same entity typed literally in a template, so a case should not contain one
// of these three spellings as plain text. The order of the three calls does not matter, as no
// replacement creates text that another one searches for.
std::string to_jinja_escapes(std::string s) {
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // The search resumes after the inserted text, so a replacement is not scanned again. For
        // "a&#x2f;b" the match is at 1, the string becomes "a/b" and the search goes on from 2.
        for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    };
    replace_all("&#x27;", "&#39;");
    replace_all("&quot;", "&#34;");
    replace_all("&#x2f;", "/");
    return s;
}

// Sends all cases to one Python process in a single file, which avoids starting an interpreter for
// each case. The result is expected to be an array in the same order, whose items hold a boolean
// "ok" with either "output" or "error". On failure nothing is thrown for a missing or unreadable
// answer; the caller has to check that it got an array.
nlohmann::ordered_json run_reference(const std::vector<OracleCase>& all) {
    nlohmann::ordered_json input = nlohmann::ordered_json::array();
    for (const auto& c : all) {
        // Created explicitly as an object that maps template names to sources. Such a map has no
        // field saying which template to start with, so the name of the first one travels
        // separately as "entry".
        nlohmann::ordered_json templates = nlohmann::ordered_json::object();
        for (const auto& [name, source] : c.templates) templates[name] = source;
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so this appends one object with three keys.
        input.push_back({{"templates", templates}, {"entry", c.templates.front().first},
                         {"context", nlohmann::ordered_json::parse(c.context)}});
    }
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's case file or deleting it too early.
    auto dir = std::filesystem::temp_directory_path() / ("jinja_oracle_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. That has to happen before the script starts, or it could read a partial
    // file.
    std::ofstream(dir / "cases.json") << input.dump();
    // Without the variable, the script is looked up three levels above the current working
    // directory, so the test then depends on where it is started.
    const char* source_dir = std::getenv("VELKA_SOURCE_DIR");
    std::string script = std::string(source_dir ? source_dir : "../../..") + "/platform/jinja/tests/oracle/render.py";
    std::string command = "python3 '" + script + "' '" + (dir / "cases.json").string() + "'";
    std::string output;
    // Only standard output is captured. Messages the script writes to standard error go to the
    // error stream of the test and do not mix with the JSON. If the pipe cannot be opened,
    // `output` stays empty and the parse below reports it.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // The answer may be larger than the buffer, so the loop appends as many bytes as each read
        // returned and stops when a read gives 0, at the end of the stream.
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        ::pclose(pipe);
    }
    // Must come after `pclose`, which waits for the process to end, because the script reads its
    // input from this directory.
    std::filesystem::remove_all(dir);
    // The last argument turns exceptions off, so empty or invalid text gives a discarded value.
    // That value is not an array, and the first assertion of the test catches it with a readable
    // message.
    return nlohmann::ordered_json::parse(output, nullptr, false);
}

// For every case both engines must agree on success or failure, and on the text when they succeed.
// Error kinds, messages and the stage at which a template fails are not compared, so an unknown
// filter may be rejected while parsing on one side and while rendering on the other.
TEST(oracle, renders_like_jinja2) {
    const auto& all = cases();
    auto reference = run_reference(all);
    ASSERT_TRUE(reference.is_array()) << "the reference renderer did not answer; is python3-jinja2 installed?";
    // The loop pairs case i with answer i, so a shorter or longer answer would compare unrelated
    // entries or read past the end.
    ASSERT_EQ(reference.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        SCOPED_TRACE(c.name);
        // Names such as `a.html` occur in many cases, so each case gets its own environment and
        // cannot pick up a template from an earlier one.
        Environment env;
        // Keeps the first parse error only. The loop still adds the remaining templates, but the
        // case is then judged by this error and is not rendered.
        std::optional<Error> add_error;
        for (const auto& [name, source] : c.templates)
            if (auto r = env.add_template(name, source); !r && !add_error) add_error = r.error();
        const auto& expected = reference[i];
        // A parse error on our side is right only if the reference failed as well. For the
        // unclosed `if` both fail and the case passes. There is nothing to render afterwards, so
        // the loop moves on to the next case.
        if (add_error) {
            EXPECT_FALSE(expected["ok"].get<bool>()) << "we refused to parse: " << add_error->display();
            continue;
        }
        // Starts from the same template that was sent as "entry". The ordered JSON type matters
        // here, since loops over a map must visit its keys in the written order: the context with
        // "b" before "a" has to print b first.
        auto ours = env.render(c.templates.front().first, from_json(nlohmann::ordered_json::parse(c.context)));
        if (!expected["ok"].get<bool>()) {
            // The streamed message is evaluated only when the expectation fails, which is exactly
            // when `ours` holds a value, so `*ours` is not read from an error result.
            EXPECT_FALSE(ours.has_value()) << "Jinja2 failed with " << expected["error"].get<std::string>() << " but we rendered:\n" << *ours;
            continue;
        }
        // The reference succeeded here, so an error from our engine is a real difference. The
        // assertion leaves the test at once, which keeps the next line from reading a missing
        // value but also skips the remaining cases.
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        // The comparison is exact, including whitespace and the final newline. In the first case
        // the template ends in a newline, and whether it is kept must match what Jinja2 does.
        EXPECT_EQ(to_jinja_escapes(*ours), expected["output"].get<std::string>());
    }
}

}  // namespace
}  // namespace platform::jinja
