#include <span>
#include <string>

#include <gtest/gtest.h>

#include "dump.hpp"
#include "platform/config/formats.hpp"

namespace platform::config {
namespace {

using testing::dump;

struct ParseCase {
    const char* name;
    std::string_view text;
    const char* tree;  // dump of the result, or nullptr when a failure is expected
    const char* failure = nullptr;
};

void check_all(Format format, std::span<const ParseCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_document(format, c.text);
        if (c.tree != nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(dump(*result), c.tree);
        } else {
            ASSERT_FALSE(result.has_value()) << dump(*result);
            EXPECT_EQ(result.error(), c.failure);
        }
    }
}

const ParseCase kTomlCases[] = {
    {"scalars in written order", "b = 1\na = \"x\"\nc = true\nd = 1.5\ne = -3\n",
     R"({b: i:1, a: "x", c: true, d: f:1.5, e: i:-3})"},
    {"tables and arrays", "list = [1, 2]\n[server]\nport = 8080\n", "{list: [i:1, i:2], server: {port: i:8080}}"},
    {"dates read as text", "when = 1979-05-27T07:32:00Z\n", R"({when: "1979-05-27T07:32:00Z"})"},
    {"empty document", "", "{}"},
    {"missing equals", "openai_api_key \"sk-secret\"\n", nullptr,
     "TOML parse error at line 1, column 16: Error while parsing key-value pair: expected '='"},
    {"bare word value", "surrealdb_password = hunter2\n", nullptr,
     "TOML parse error at line 1, column 22: Error while parsing value: could not determine value type"},
    {"number too large keeps a subject, drops the digits", "a = 12345678901234567890123\n", nullptr,
     "TOML parse error at line 1, column 28: Error while parsing decimal integer: value is not representable in 64 bits"},
    {"redefined table drops the key", "[secret]\n[secret]\n", nullptr,
     "TOML parse error at line 2, column 1: Error while parsing table header: cannot redefine existing table"},
    {"unknown escape drops the escape", "a = \"x\\q\"\n", nullptr,
     "TOML parse error at line 1, column 8: Error while parsing string: unknown escape sequence"},
};

TEST(TomlDocuments, parse_in_order_or_fail_naming_line_and_column) { check_all(Format::Toml, kTomlCases); }

const ParseCase kJsonCases[] = {
    {"scalars in written order", R"({"b": 1, "a": "x", "c": true, "d": 1.5, "e": -3, "f": null})",
     R"({b: u:1, a: "x", c: true, d: f:1.5, e: i:-3, f: null})"},
    {"nested", R"({"l": [1, [2]], "t": {"k": "v"}})", R"({l: [u:1, [u:2]], t: {k: "v"}})"},
    {"duplicate key keeps the last value in place", R"({"a": 1, "b": 2, "a": 3})", "{a: u:3, b: u:2}"},
    {"largest unsigned", R"({"n": 18446744073709551615})", "{n: u:18446744073709551615}"},
    {"bare word value", "{\"surrealdb_password\": hunter2}", nullptr,
     "JSON parse error at line 1, column 24: syntax error while parsing value - invalid literal"},
    {"trailing comma", "{\"a\": 1,}", nullptr,
     "JSON parse error at line 1, column 9: syntax error while parsing object key - unexpected '}'; expected string literal"},
    {"unterminated string", "{\"a\": \"sk-abc", nullptr,
     "JSON parse error at line 1, column 14: syntax error while parsing value - invalid string: missing closing quote"},
    {"number out of range", "{\"a\":\n 1e400}", nullptr, "JSON parse error at line 2, column 2: number out of range"},
    {"empty input", "", nullptr,
     "JSON parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
};

TEST(JsonDocuments, parse_in_order_or_fail_without_last_read_text) { check_all(Format::Json, kJsonCases); }

const ParseCase kYamlCases[] = {
    {"core schema nulls", "a: null\nb: ~\nc:\nd: Null\ne: NULL\n", "{a: null, b: null, c: null, d: null, e: null}"},
    {"core schema booleans", "a: true\nb: False\nc: TRUE\nd: yes\ne: on\n", R"({a: true, b: false, c: true, d: "yes", e: "on"})"},
    {"core schema integers", "a: 8080\nb: -1\nc: +7\nd: 0x1F\ne: 0o17\nf: 007\n",
     "{a: u:8080, b: i:-1, c: u:7, d: u:31, e: u:15, f: u:7}"},
    {"core schema floats", "a: 1.5\nb: .5\nc: 1e3\nd: -.inf\ne: .NaN\nf: 3.\n",
     "{a: f:1.5, b: f:0.5, c: f:1000, d: f:-inf, e: f:nan, f: f:3}"},
    {"integer past 64 bits reads as a float", "a: 99999999999999999999\n", "{a: f:1e+20}"},
    {"signed and exponent float forms", "a: +.5e-3\nb: -2.E2\nc: +.inf\nd: 1e+0\n", "{a: f:0.0005, b: f:-200, c: f:inf, d: f:1}"},
    {"near numbers stay text", "a: 1e\nb: e3\nc: .\nd: 1.5e+\ne: 0o\nf: 0x\ng: .5.5\nh: -.nan\ni: 0o8\n",
     R"({a: "1e", b: "e3", c: ".", d: "1.5e+", e: "0o", f: "0x", g: ".5.5", h: "-.nan", i: "0o8"})"},
    {"not core schema stays text", "a: 0b101\nb: 1_000\nc: 12:30\nd: -0x1\n", R"({a: "0b101", b: "1_000", c: "12:30", d: "-0x1"})"},
    {"quoted scalars are text", "a: \"8080\"\nb: 'true'\nc: \"null\"\n", R"({a: "8080", b: "true", c: "null"})"},
    {"explicit tags", "a: !!str 8080\nb: !!int 42\nc: !!float 1\n", R"({a: "8080", b: u:42, c: f:1})"},
    {"nested and in order", "z: [1, two]\na:\n  k: v\n", R"({z: [u:1, "two"], a: {k: "v"}})"},
    {"empty document", "", "null"},
    {"tag that does not fit", "a: !!int abc\n", nullptr, "YAML parse error at line 1, column 4: scalar does not match its tag !!int"},
    {"unterminated flow", "a: [1, 2\n", nullptr, "YAML parse error at line 2, column 1: end of sequence flow not found"},
    {"bad escape drops the escape", "a: \"x\\q\"\n", nullptr, "YAML parse error at line 1, column 8: unknown escape character"},
    {"two documents", "a: 1\n---\nb: 2\n", nullptr, "YAML parse error at line 3, column 1: expected a single document"},
    {"non-scalar key", "[a]: 1\n", nullptr, "YAML parse error at line 1, column 1: mapping keys must be scalars"},
    {"a comma cannot begin a document", " ,30\n", nullptr, "YAML parse error at line 1, column 2: ',' outside a flow collection"},
    {"nor follow a marker", "# note\n--- ,\n", nullptr, "YAML parse error at line 2, column 5: ',' outside a flow collection"},
    {"nor follow a byte order mark", "\xEF\xBB\xBF,&VV", nullptr, "YAML parse error at line 1, column 4: ',' outside a flow collection"},
    {"nor follow an anchor", "&VVV,sll", nullptr, "YAML parse error at line 1, column 5: ',' outside a flow collection"},
    {"nor follow a closed collection", "a: [1] , 2\n", nullptr, "YAML parse error at line 1, column 8: ',' outside a flow collection"},
    {"nor follow a flow collection holding a quote in a plain scalar", "[it's],\n", nullptr,
     "YAML parse error at line 1, column 7: ',' outside a flow collection"},
    {"nor begin an entry", "- a\n, b\n", nullptr, "YAML parse error at line 2, column 1: ',' outside a flow collection"},
    {"a NUL character is refused where it stands", std::string_view("a: 1\nb\0,", 8), nullptr,
     "YAML parse error at line 2, column 2: a NUL character"},
    {"a carriage return alone is refused", "&a\rb,", nullptr, "YAML parse error at line 1, column 3: a carriage return without a line feed"},
    {"a control character is refused where it stands", "a: 1\n!\v\n? b\n", nullptr,
     "YAML parse error at line 2, column 2: a control character"},
    {"so is a DEL", "a: x\x7Fy\n", nullptr, "YAML parse error at line 1, column 5: a control character"},
    {"tabs read as usual", "a:\t\"x\ty\"\n", R"({a: "x\ty"})"},
    {"CRLF line ends read as usual", "a: 1\r\nb: x\r\n", R"({a: u:1, b: "x"})"},
    {"commas inside plain, quoted and block scalars and comments are read as usual",
     "a: x, y\nb: [1, {c: 2}]\nd: \"p, q\"\ne: 'r,, s'\nf: |\n  , kept\n  text\ng: 1 # a, b\n",
     R"({a: "x, y", b: [u:1, {c: u:2}], d: "p, q", e: "r,, s", f: ", kept\ntext\n", g: u:1})"},
};

TEST(YamlDocuments, type_plain_scalars_by_the_core_schema) { check_all(Format::Yaml, kYamlCases); }

// A YAML document whose key a0 holds `first` and each key after it ten aliases of the one before,
// so that the last holds 10^levels copies of `first`.
std::string alias_levels(const std::string& first, int levels) {
    std::string text = "a0: &a0 " + first + "\n";
    for (int level = 1; level <= levels; ++level) {
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", *a" : "*a") + std::to_string(level - 1);
        text += "]\n";
    }
    return text;
}

TEST(YamlDocuments, refuse_aliases_that_copy_too_much_text) {
    // 100,000 copies of a 1 KiB text: a 1 KiB document that would take 100 MB (in 11,111 values).
    auto result = parse_document(Format::Yaml, alias_levels(std::string(1024, 'x'), 5));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("YAML parse error at line 1, column 5: too much text")) << result.error();
}

TEST(YamlDocuments, refuse_aliases_that_make_too_many_values) {
    // Over 100,000 values from a document of 40 aliases.
    auto result = parse_document(Format::Yaml, alias_levels("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", 4));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("too many values (aliases expand too far)"), std::string::npos) << result.error();
}

TEST(YamlDocuments, read_a_long_plain_number_without_running_out_of_stack) {
    const std::string digits(60000, '7');
    auto integer = parse_document(Format::Yaml, "a: " + digits + "\n");
    ASSERT_TRUE(integer.has_value()) << integer.error();
    EXPECT_TRUE(dump(*integer) == "{a: \"" + digits + "\"}");  // past what a number holds: text
    auto decimal = parse_document(Format::Yaml, "a: 0." + digits + "\n");
    ASSERT_TRUE(decimal.has_value()) << decimal.error();
    EXPECT_EQ(dump(*decimal), "{a: f:0.7777777777777778}");
}

const ParseCase kIniCases[] = {
    {"top-level keys and sections", "http_port = 8080\n[db]\nuser=root\npass : x\n",
     R"({http_port: "8080", db: {user: "root", pass: "x"}})"},
    {"comments and blank lines", "; note\n# note\n\n  a = 1  \n", R"({a: "1"})"},
    {"quoted values lose their quotes", "a = \"  padded  \"\nb = 'it''s'\nc = \"tab\\there\"\n",
     R"({a: "  padded  ", b: "it''s", c: "tab\there"})"},
    {"a bare value keeps backslashes and hashes", "a = C:\\dir # not a comment\n", R"({a: "C:\\dir # not a comment"})"},
    {"empty value", "a =\n", R"({a: ""})"},
    {"only the first separator splits", "url = http://x:1/?a=b\n", R"({url: "http://x:1/?a=b"})"},
    {"a repeated section adds to it", "[s]\na=1\n[t]\n[s]\nb=2\n", R"({s: {a: "1", b: "2"}, t: {}})"},
    {"line without separator", "a = 1\nsecretword\n", nullptr, "INI parse error at line 2, column 1: expected '=' or ':' after a key"},
    {"missing key", "  = value\n", nullptr, "INI parse error at line 1, column 3: missing key before '=' or ':'"},
    {"unterminated section", "[db\n", nullptr, "INI parse error at line 1, column 1: unterminated section header"},
    {"empty section", "[ ]\n", nullptr, "INI parse error at line 1, column 1: empty section name"},
    {"text after a section", "[db] x\n", nullptr, "INI parse error at line 1, column 6: unexpected text after a section header"},
    {"bad escape in quotes", "a = \"x\\q\"\n", nullptr, "INI parse error at line 1, column 5: unknown escape in a quoted value"},
};

TEST(IniDocuments, read_sections_as_tables_of_texts) { check_all(Format::Ini, kIniCases); }

const ParseCase kRonCases[] = {
    {"anonymous struct", "(http_port: 8080, openai_api_key: \"k\", on: true)", R"({http_port: u:8080, openai_api_key: "k", on: true})"},
    {"named struct with trailing comma", "Config(a: 1, b: -2,)", "{a: u:1, b: i:-2}"},
    {"map with string keys", "{\"a\": 1.5, \"b\": [1, 2,]}", "{a: f:1.5, b: [u:1, u:2]}"},
    {"options", "(a: Some(3), b: None, c: Some(\"x\"))", R"({a: u:3, b: null, c: "x"})"},
    {"numbers", "(h: 0xff, o: 0o17, b: 0b101, u: 1_000, e: 1e3, d: .5, t: 5., i: -inf, n: NaN)",
     "{h: u:255, o: u:15, b: u:5, u: u:1000, e: f:1000, d: f:0.5, t: f:5, i: f:-inf, n: f:nan}"},
    {"128-bit integers", "(big: 340282366920938463463374607431768211455, neg: -9223372036854775809)",
     "{big: u128:340282366920938463463374607431768211455, neg: i128:-9223372036854775809}"},
    {"strings, raw strings and chars", R"((a: "q\"\n\u{48}", b: r#"raw "x""#, c: 'z', d: '\''))",
     R"({a: "q\"\nH", b: "raw \"x\"", c: "z", d: "'"})"},
    {"tuples read as lists, units as null", "(t: (1, \"x\"), u: (), v: Local, w: Point(1, 2))", R"({t: [u:1, "x"], u: null, v: null, w: [u:1, u:2]})"},
    {"comments, nested block comments and attributes", "#![enable(implicit_some)]\n// c\n(a /* x /* y */ z */: 1)", "{a: u:1}"},
    {"missing colon reads as a tuple", "(a 1)", nullptr, "RON parse error at line 1, column 4: expected ',' or ')'"},
    {"missing comma", "(a: 1\n b: 2)", nullptr, "RON parse error at line 2, column 2: expected ',' or ')'"},
    {"unterminated string", "(k: \"sk-secret)", nullptr, "RON parse error at line 1, column 5: unterminated string"},
    {"non-string map key", "{1: 2}", nullptr, "RON parse error at line 1, column 2: map keys must be strings"},
    {"unknown escape", "(a: \"\\q\")", nullptr, "RON parse error at line 1, column 6: unknown escape sequence"},
    {"integer past 128 bits", "(a: 340282366920938463463374607431768211456)", nullptr,
     "RON parse error at line 1, column 5: integer does not fit in 128 bits"},
    {"trailing text", "(a: 1) x", nullptr, "RON parse error at line 1, column 8: unexpected characters after the value"},
    {"unterminated comment", "(a: 1) /* x", nullptr, "RON parse error at line 1, column 8: unterminated block comment"},
};

TEST(RonDocuments, read_structs_maps_and_options) { check_all(Format::Ron, kRonCases); }

const ParseCase kJson5Cases[] = {
    {"unquoted keys, single quotes, trailing commas", "{a: 'x', $b_2: \"y\", c: [1, 2,],}", R"({a: "x", $b_2: "y", c: [u:1, u:2]})"},
    {"comments", "// lead\n{/* in */ a: 1, // after\n}", "{a: u:1}"},
    {"numbers", "{h: 0x1F, p: +5, n: -0xA, l: .5, t: 5., e: 1e3, i: -Infinity, j: +Infinity, q: NaN}",
     "{h: u:31, p: u:5, n: i:-10, l: f:0.5, t: f:5, e: f:1000, i: f:-inf, j: f:inf, q: f:nan}"},
    {"integer past 64 bits reads as a float", "{a: 99999999999999999999}", "{a: f:1e+20}"},
    {"string escapes", R"({a: 'it\'s', b: "\x41\u0042\t", c: "line\
next", d: "\uD83D\uDE00", e: "\q"})", R"({a: "it's", b: "AB\t", c: "linenext", d: "😀", e: "q"})"},
    {"literals", "{a: null, b: true, c: false}", "{a: null, b: true, c: false}"},
    {"top-level array", "[1]", "[u:1]"},
    {"leading zero", "{a: 012}", nullptr, "JSON5 parse error at line 1, column 5: leading zero in a number"},
    {"unquoted value", "{k: hunter2}", nullptr, "JSON5 parse error at line 1, column 5: unexpected word where a value was expected"},
    {"missing colon", "{\n  a 1}", nullptr, "JSON5 parse error at line 2, column 5: expected ':' after a key"},
    {"unterminated string", "{a: 'sk-secret}", nullptr, "JSON5 parse error at line 1, column 5: unterminated string"},
    {"line break in a string", "{a: 'x\ny'}", nullptr, "JSON5 parse error at line 1, column 7: line break in a string (escape it)"},
    {"lone surrogate", R"({a: "\uD800"})", nullptr, "JSON5 parse error at line 1, column 8: lone surrogate in a \\u escape"},
    {"malformed number", "{a: 1.2.3}", nullptr, "JSON5 parse error at line 1, column 8: expected ',' or '}'"},
    {"unterminated object", "{a: 1", nullptr, "JSON5 parse error at line 1, column 6: unterminated object"},
    {"double comma", "{a: 1,,}", nullptr, "JSON5 parse error at line 1, column 7: expected a key"},
};

TEST(Json5Documents, accept_the_json5_extensions) { check_all(Format::Json5, kJson5Cases); }

// Whatever goes wrong, the message must not carry the text around it: it may be a password.
TEST(ParseFailures, never_quote_the_offending_text) {
    struct Broken {
        Format format;
        std::string_view text;
    };
    const Broken cases[] = {
        {Format::Toml, "surrealdb_password = hunter2"},      {Format::Toml, "surrealdb_password = \"hunter2"},
        {Format::Toml, "hunter2"},                           {Format::Toml, "a = 1hunter2"},
        {Format::Toml, "[hunter2]\n[hunter2]"},              {Format::Toml, "a = 0xhunter2"},
        {Format::Toml, "a = \"\\hunter2\""},                 {Format::Toml, "a = 1979-05-27Thunter2"},
        {Format::Json, "{\"k\": hunter2}"},                  {Format::Json, "{\"k\": \"hunter2"},
        {Format::Json, "{hunter2: 1}"},                      {Format::Json, "{\"k\": \"\\hunter2\"}"},
        {Format::Json, "{\"k\": 1hunter2}"},                 {Format::Yaml, "k: \"\\hunter2\""},
        {Format::Yaml, "k: [hunter2"},                       {Format::Yaml, "k: \"\\uhunter2\""},
        {Format::Yaml, "%YAML hunter2\n---\nk: 1"},          {Format::Yaml, "k: *hunter2"},
        {Format::Ini, "hunter2"},                            {Format::Ini, "k = \"\\hunter2\""},
        {Format::Ron, "(k: hunter2 x)"},                     {Format::Ron, "(k: \"hunter2)"},
        {Format::Json5, "{k: hunter2}"},                     {Format::Json5, "{k: 'hunter2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse_document(c.format, c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().find("hunter"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
    }
}

TEST(ParseFailures, refuse_nesting_that_would_exhaust_the_stack) {
    const std::string deep_json = std::string(1000, '[') + std::string(1000, ']');
    const std::string deep_ron = "(a: " + std::string(1000, '[') + std::string(1000, ']') + ")";
    const std::string deep_json5 = std::string(1000, '[') + std::string(1000, ']');
    const std::string deep_yaml = "a: " + std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(parse_document(Format::Json, deep_json).error(),
              "JSON parse error at line 1, column 129: nesting deeper than 128 levels");
    EXPECT_EQ(parse_document(Format::Ron, deep_ron).error(),
              "RON parse error at line 1, column 132: nesting deeper than 128 levels");
    EXPECT_EQ(parse_document(Format::Json5, deep_json5).error(),
              "JSON5 parse error at line 1, column 129: nesting deeper than 128 levels");
    EXPECT_FALSE(parse_document(Format::Yaml, deep_yaml).has_value());
}

}  // namespace
}  // namespace platform::config
