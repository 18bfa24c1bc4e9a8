/*
 * Checks what the accessors of a parsed URL return, as opposed to its full href. One wide table
 * covers the parts for each kind of host and path. Further tests cover path segments, numeric IP
 * addresses, equality and the error texts. Absent and empty are different values throughout, for
 * the host as well as for the query and fragment.
 */
#include <gtest/gtest.h>

#include "platform/text/url.hpp"

namespace platform::text {
namespace {

struct ComponentCase {
    const char* input;
    const char* scheme;
    bool special;
    const char* username;
    const char* password;
    // Without a value the URL has no host at all, and the host column is then nullptr and not
    // read. HostKind::empty is a host that is present but has no text.
    std::optional<HostKind> host_kind;
    const char* host;
    std::optional<std::uint16_t> port;
    bool opaque_path;
    const char* path;
    const char* query;     // nullptr: absent
    const char* fragment;  // nullptr: absent
};

// Keeps nullptr apart from "": the row ending in "/?" expects a query that is present and empty.
std::optional<std::string> optional_text(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

TEST(UrlComponents, expose_each_part_of_the_parsed_url) {
    // Port 80 is dropped for http as its default. In "0x7f.1" the hex part is 127 and the last
    // part fills the other three bytes, giving 127.0.0.1. Opaque hosts keep their letter case, and
    // "bücher" gives the same host whether it arrives encoded or not. With no path, http gets "/"
    // while foo keeps an empty one.
    const ComponentCase cases[] = {
        {"https://u:p@Example.com:8443/a/b?x=1#top", "https", true, "u", "p", HostKind::domain, "example.com", 8443,
         false, "/a/b", "x=1", "top"},
        {"http://example.com", "http", true, "", "", HostKind::domain, "example.com", std::nullopt, false, "/",
         nullptr, nullptr},
        {"http://0x7f.1:80/", "http", true, "", "", HostKind::ipv4, "127.0.0.1", std::nullopt, false, "/", nullptr,
         nullptr},
        {"http://[::1]:81/?", "http", true, "", "", HostKind::ipv6, "[::1]", 81, false, "/", "", nullptr},
        {"foo://Opaque.Host/p#", "foo", false, "", "", HostKind::opaque, "Opaque.Host", std::nullopt, false, "/p",
         nullptr, ""},
        {"foo://b%C3%BCcher/", "foo", false, "", "", HostKind::opaque, "b%C3%BCcher", std::nullopt, false, "/",
         nullptr, nullptr},
        {"foo://bücher/", "foo", false, "", "", HostKind::opaque, "b%C3%BCcher", std::nullopt, false, "/", nullptr,
         nullptr},
        {"file:///etc/passwd", "file", true, "", "", HostKind::empty, "", std::nullopt, false, "/etc/passwd", nullptr,
         nullptr},
        {"foo://", "foo", false, "", "", HostKind::empty, "", std::nullopt, false, "", nullptr, nullptr},
        {"Todo: call Bob", "todo", false, "", "", std::nullopt, nullptr, std::nullopt, true, " call Bob", nullptr,
         nullptr},
        {"javascript:alert(1)", "javascript", false, "", "", std::nullopt, nullptr, std::nullopt, true, "alert(1)",
         nullptr, nullptr},
        {"foo:/a/b", "foo", false, "", "", std::nullopt, nullptr, std::nullopt, false, "/a/b", nullptr, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.input);
        auto url = Url::parse(row.input);
        // A failed ASSERT leaves the whole test, so the rows after it do not run. It has to stop
        // here because every later check reads the parsed value.
        ASSERT_TRUE(url.has_value()) << describe(url.error());
        EXPECT_EQ(url->scheme(), row.scheme);
        EXPECT_EQ(url->is_special(), row.special);
        EXPECT_EQ(url->username(), row.username);
        EXPECT_EQ(url->password(), row.password);
        // Both sides must agree before host() is dereferenced below, so a mismatch ends the test.
        ASSERT_EQ(url->host().has_value(), row.host_kind.has_value());
        if (row.host_kind) {
            EXPECT_EQ(url->host()->kind(), *row.host_kind);
            EXPECT_EQ(url->host()->serialized(), row.host);
        }
        EXPECT_EQ(url->port(), row.port);
        EXPECT_EQ(url->has_opaque_path(), row.opaque_path);
        EXPECT_EQ(url->path(), row.path);
        EXPECT_EQ(url->query(), optional_text(row.query));
        EXPECT_EQ(url->fragment(), optional_text(row.fragment));
    }
}

TEST(UrlComponents, keep_path_segments_apart_from_their_serialisation) {
    // "%2e%2E" counts as ".." and removes "b". The empty segment from "//" stays, and the final
    // slash adds another empty one.
    auto url = Url::parse("http://h/a//b/%2e%2E/c/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "", "c", ""}));
    EXPECT_EQ(url->path(), "/a//c/");

    auto opaque = Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(opaque.has_value());
    // An opaque path has no segments, so a caller that reads only the segments would miss its
    // text.
    EXPECT_TRUE(opaque->path_segments().empty());
    EXPECT_EQ(opaque->path(), "someone@example.com");
}

TEST(UrlComponents, give_ip_hosts_as_numbers) {
    auto ipv4 = Url::parse("http://192.0.0x2.1/");
    ASSERT_TRUE(ipv4.has_value());
    // The parts are 192, 0, 2 and 1, where "0x2" is hex, and each fills one byte: C0 00 02 01.
    EXPECT_EQ(ipv4->host()->ipv4_address(), 0xC0000201u);

    auto ipv6 = Url::parse("http://[2001:db8::ffff:1.2.3.4]/");
    ASSERT_TRUE(ipv6.has_value());
    const std::array<std::uint16_t, 8> pieces{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x0102, 0x0304};
    EXPECT_EQ(ipv6->host()->ipv6_pieces(), pieces);
    EXPECT_EQ(ipv6->host()->serialized(), "[2001:db8::ffff:102:304]");
}

TEST(UrlComponents, equal_urls_compare_equal) {
    // Case, the default port and the "." segment all disappear in parsing, so a equals b. The bare
    // "?" in c leaves an empty query, which differs from none.
    auto a = Url::parse("HTTP://EXAMPLE.COM:80/a/./b");
    auto b = Url::parse("http://example.com/a/b");
    auto c = Url::parse("http://example.com/a/b?");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*b, *c);
}

TEST(UrlErrors, describe_every_refusal) {
    // The loop relies on port_invalid being the last enumerator and on the values running from 0
    // without gaps. An enumerator added after it would go unchecked until this bound is moved.
    for (int value = 0; value <= static_cast<int>(UrlError::port_invalid); ++value) {
        auto error = static_cast<UrlError>(value);
        SCOPED_TRACE(value);
        EXPECT_FALSE(describe(error).empty());
        // Each refusal needs a text of its own, so the general one does not count.
        EXPECT_NE(describe(error), "the address is not a valid URL");
    }
    EXPECT_EQ(describe(UrlError::port_out_of_range), "the port is above 65535");
}

}  // namespace
}  // namespace platform::text
