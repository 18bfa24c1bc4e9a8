/*
 * Resolves relative references against four kinds of base: a web address, a non-special URL with a
 * host, a file URL with a drive letter, and an opaque path. Each test parses its base once and
 * runs a table of references through the shared helpers. An expected href shows which parts come
 * from the base and which from the reference.
 */
#include "url/url_cases.hpp"

namespace platform::text {
namespace {

using url_cases::expect_hrefs;
using url_cases::expect_refusals;
using url_cases::HrefCase;
using url_cases::RefusalCase;

// text has to parse, because the result is dereferenced after a check that does not stop the test.
// ASSERT_TRUE is no option in a function that returns a value.
Url parsed(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

TEST(UrlAgainstBase, resolves_references_against_a_web_address) {
    const Url base = parsed("http://user:pw@example.com:8080/a/b?q#f");
    // An empty reference keeps the query but drops the fragment. Going up stops at the root, and a
    // reference with its own host drops the base's user, password and port. "http:x" is relative
    // because its scheme equals the base's, while "https:x" takes x as its host.
    const HrefCase cases[] = {
        {"", "http://user:pw@example.com:8080/a/b?q"},
        {"c", "http://user:pw@example.com:8080/a/c"},
        {"./c/", "http://user:pw@example.com:8080/a/c/"},
        {"../d", "http://user:pw@example.com:8080/d"},
        {"../../../d", "http://user:pw@example.com:8080/d"},
        {"/x", "http://user:pw@example.com:8080/x"},
        {"\\x", "http://user:pw@example.com:8080/x"},
        {"?y", "http://user:pw@example.com:8080/a/b?y"},
        {"#z", "http://user:pw@example.com:8080/a/b?q#z"},
        {"//other/p", "http://other/p"},
        {"\\\\other\\p", "http://other/p"},
        {"http:x", "http://user:pw@example.com:8080/a/x"},
        {"http://other", "http://other/"},
        {"https:x", "https://x/"},
        {"foo:x", "foo:x"},
        {"  c  ", "http://user:pw@example.com:8080/a/c"},
    };
    expect_hrefs(cases, &base);
}

TEST(UrlAgainstBase, resolves_references_against_a_non_special_base) {
    const Url base = parsed("foo://h/a/b");
    // For a non-special scheme a backslash is an ordinary path character, so "\c" becomes a
    // segment instead of starting a new path.
    const HrefCase cases[] = {
        {"c", "foo://h/a/c"},
        {"\\c", "foo://h/a/\\c"},
        {"//g/x", "foo://g/x"},
        {"/x", "foo://h/x"},
    };
    expect_hrefs(cases, &base);
}

TEST(UrlAgainstBase, keeps_the_drive_letter_of_a_file_base) {
    const Url base = parsed("file:///C:/dir/file");
    // "C:" survives both "/y" and any number of "..", and gives way only to another drive letter
    // or a host. "D:/z" without a leading slash reads as a URL with the scheme "d".
    const HrefCase cases[] = {
        {"other", "file:///C:/dir/other"},
        {"/y", "file:///C:/y"},
        {"..\\..\\..\\x", "file:///C:/x"},
        {"/D:/z", "file:///D:/z"},
        {"D:/z", "d:/z"},
        {"//server/s", "file://server/s"},
        {"?q", "file:///C:/dir/file?q"},
        {"", "file:///C:/dir/file"},
    };
    expect_hrefs(cases, &base);
}

TEST(UrlAgainstBase, takes_only_fragments_against_an_opaque_base) {
    const Url base = parsed("mailto:someone@example.com?subject=hi");
    const HrefCase accepted[] = {
        {"#top", "mailto:someone@example.com?subject=hi#top"},
    };
    expect_hrefs(accepted, &base);
    // Even the empty reference is refused here, though it is accepted against the other bases that
    // try it.
    const RefusalCase refused[] = {
        {"other", UrlError::missing_scheme},
        {"?x", UrlError::missing_scheme},
        {"", UrlError::missing_scheme},
    };
    expect_refusals(refused, &base);
}

}  // namespace
}  // namespace platform::text
