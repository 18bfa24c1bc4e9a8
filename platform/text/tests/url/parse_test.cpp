#include "url/url_cases.hpp"

namespace platform::text {
namespace {

using url_cases::expect_hrefs;
using url_cases::expect_refusals;
using url_cases::HrefCase;
using url_cases::RefusalCase;

TEST(UrlParse, accepts_any_scheme_followed_by_a_colon) {
    const HrefCase cases[] = {
        {"Todo: call Bob", "todo: call Bob"},
        {"Todo:", "todo:"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
        {"data:text/plain,a b", "data:text/plain,a b"},
        {"C:\\Windows\\notes.txt", "c:\\Windows\\notes.txt"},
        {"web+Demo.x-y:z", "web+demo.x-y:z"},
        {"urn:isbn:0451450523", "urn:isbn:0451450523"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_text_without_a_scheme) {
    const RefusalCase cases[] = {
        {"", UrlError::missing_scheme},
        {"   ", UrlError::missing_scheme},
        {"hello world", UrlError::missing_scheme},
        {"example.com/path", UrlError::missing_scheme},
        {"//example.com", UrlError::missing_scheme},
        {":foo", UrlError::missing_scheme},
        {"1http://example.com", UrlError::missing_scheme},
        {"a b:c", UrlError::missing_scheme},
        {"bücher:x", UrlError::missing_scheme},
    };
    expect_refusals(cases);
}

TEST(UrlParse, normalises_web_addresses) {
    const HrefCase cases[] = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://EXAMPLE.com:443/a/../b?x#y", "https://example.com/b?x#y"},
        {"http://Example.COM/Path", "http://example.com/Path"},
        {"http://example.com?q", "http://example.com/?q"},
        {"http://example.com#f", "http://example.com/#f"},
        {"http://example.com/?", "http://example.com/?"},
        {"http://example.com/#", "http://example.com/#"},
        {"http://example.com/##", "http://example.com/##"},
        {"ws://example.com", "ws://example.com/"},
        {"ftp://example.com/pub", "ftp://example.com/pub"},
        {"http://example.com.", "http://example.com./"},
        {"http://a..b/", "http://a..b/"},
        {"http://ex_ample*.com/", "http://ex_ample*.com/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, strips_surrounding_controls_and_spaces_and_drops_tabs_and_newlines) {
    const HrefCase cases[] = {
        {"  https://example.com/  ", "https://example.com/"},
        {"\x01\x1f https://example.com/a \x7f", "https://example.com/a%20%7F"},
        {"\t\nhttps://example.com/\r\n", "https://example.com/"},
        {"ht\ttp://exa\nmple.com/pa\rth", "http://example.com/path"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"http://h/?a\tb#c\nd", "http://h/?ab#cd"},
        {"  Todo: call Bob  ", "todo: call Bob"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, reads_backslashes_as_slashes_in_special_urls_only) {
    const HrefCase cases[] = {
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"https:/\\example.com/", "https://example.com/"},
        {"http://example.com\\x?y\\z", "http://example.com/x?y\\z"},
        {"http:example.com", "http://example.com/"},
        {"http:/example.com", "http://example.com/"},
        {"http:///example.com", "http://example.com/"},
        {"foo:\\bar", "foo:\\bar"},
        {"foo:/a\\b", "foo:/a\\b"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_special_urls_without_a_host) {
    const RefusalCase cases[] = {
        {"http://", UrlError::host_missing},
        {"https://", UrlError::host_missing},
        {"https:///", UrlError::host_missing},
        {"http:", UrlError::host_missing},
        {"http://?x", UrlError::host_missing},
        {"http://#x", UrlError::host_missing},
        {"ftp://", UrlError::host_missing},
        {"wss:////", UrlError::host_missing},
        {"http://user@/", UrlError::host_missing},
        {"http://user:pass@", UrlError::host_missing},
        {"http://:80/", UrlError::host_missing},
    };
    expect_refusals(cases);
}

TEST(UrlParse, refuses_hosts_with_forbidden_code_points) {
    const RefusalCase cases[] = {
        {"http://exa mple.com", UrlError::domain_invalid_code_point},
        {"http://a%00b/", UrlError::domain_invalid_code_point},
        {"http://a%20b/", UrlError::domain_invalid_code_point},
        {"http://ex%2Fample/", UrlError::domain_invalid_code_point},
        {"http://a%zzb/", UrlError::domain_invalid_code_point},
        {"http://a<b/", UrlError::domain_invalid_code_point},
        {"http://a^b/", UrlError::domain_invalid_code_point},
        {"http://a|b/", UrlError::domain_invalid_code_point},
        {"http://a]b/", UrlError::domain_invalid_code_point},
        {"http://a%7Fb/", UrlError::domain_invalid_code_point},
        {"foo://exa mple/", UrlError::host_invalid_code_point},
        {"foo://a<b/", UrlError::host_invalid_code_point},
        {"foo://host\\a/b", UrlError::host_invalid_code_point},
    };
    expect_refusals(cases);
}

TEST(UrlParse, decodes_percent_escapes_in_domains) {
    const HrefCase cases[] = {
        {"http://%65xample.com/", "http://example.com/"},
        {"http://a%41b/", "http://aab/"},
        {"http://%31%32%37.1/", "http://127.0.0.1/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, applies_idna_to_domains) {
    const HrefCase cases[] = {
        {"https://bücher.de", "https://xn--bcher-kva.de/"},
        {"https://BÜCHER.de/", "https://xn--bcher-kva.de/"},
        {"https://b%C3%BCcher.de/", "https://xn--bcher-kva.de/"},
        {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
        {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
        // Nontransitional: sharp s stays a letter of its own instead of becoming "ss".
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        // Full-width letters and the ideographic full stop map to ASCII.
        {"http://ｅｘａｍｐｌｅ.com/", "http://example.com/"},
        {"http://example\xE3\x80\x82" "com/", "http://example.com/"},
        // Hyphen rules and DNS lengths are not checked.
        {"http://-x.bücher.de/", "http://-x.xn--bcher-kva.de/"},
        {"http://ab--c.bücher.de/", "http://ab--c.xn--bcher-kva.de/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_domains_that_idna_rejects) {
    const RefusalCase cases[] = {
        // A joiner outside the contexts where it is allowed.
        {"http://a\xE2\x80\x8D" "b/", UrlError::domain_to_ascii},
        // A label mixing left-to-right and right-to-left letters.
        {"http://a\xD7\x90.com/", UrlError::domain_to_ascii},
        // Ill-formed UTF-8 decodes to U+FFFD, which no domain may hold.
        {"http://a%FFb/", UrlError::domain_to_ascii},
        {"http://a\xFF" "b/", UrlError::domain_to_ascii},
        // A soft hyphen is mapped away, leaving nothing.
        {"http://%C2%AD/", UrlError::domain_to_ascii},
        // "xn--" promises Punycode that is not there.
        {"http://xn--_/", UrlError::domain_to_ascii},
    };
    expect_refusals(cases);
}

TEST(UrlParse, reads_hosts_ending_in_a_number_as_ipv4) {
    const HrefCase cases[] = {
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://192.168.0.1", "http://192.168.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://0XC0.0xa8.0x00.0X01/", "http://192.168.0.1/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://3232235521/", "http://192.168.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://127.0.1/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://00000000000000000000000000000001/", "http://0.0.0.1/"},
        {"http://１２７.0.0.1/", "http://127.0.0.1/"},
        {"file://127.1/x", "file://127.0.0.1/x"},
        // Not a number at the end: a domain.
        {"http://abc.0xg/", "http://abc.0xg/"},
        {"http://1.2.3.a/", "http://1.2.3.a/"},
        {"http://1.2.3.4../", "http://1.2.3.4../"},
        // Non-special schemes keep such hosts opaque.
        {"foo://1.2.3/", "foo://1.2.3/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_malformed_ipv4_addresses) {
    const RefusalCase cases[] = {
        {"http://4294967296/", UrlError::ipv4_out_of_range_part},
        {"http://256.0.0.1/", UrlError::ipv4_out_of_range_part},
        {"http://1.2.3.256/", UrlError::ipv4_out_of_range_part},
        {"http://1.2.65536/", UrlError::ipv4_out_of_range_part},
        {"http://99999999999999999999999/", UrlError::ipv4_out_of_range_part},
        {"http://1.2.3.4.5/", UrlError::ipv4_too_many_parts},
        {"http://foo.09/", UrlError::ipv4_non_numeric_part},
        {"http://09/", UrlError::ipv4_non_numeric_part},
        {"http://example.123/", UrlError::ipv4_non_numeric_part},
        {"http://1..2/", UrlError::ipv4_non_numeric_part},
        {"http://0x100000000/", UrlError::ipv4_out_of_range_part},
    };
    expect_refusals(cases);
}

TEST(UrlParse, compresses_ipv6_addresses) {
    const HrefCase cases[] = {
        {"http://[::1]", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[ABCD::]/", "http://[abcd::]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
        {"http://[0:1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
        {"http://[0001:0002::00ff]/", "http://[1:2::ff]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"foo://[::1]/", "foo://[::1]/"},
        {"file://[::1]/x", "file://[::1]/x"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_malformed_ipv6_addresses) {
    const RefusalCase cases[] = {
        {"http://[::1", UrlError::ipv6_unclosed},
        {"http://[::1]x/", UrlError::ipv6_unclosed},
        {"http://[:1]/", UrlError::ipv6_invalid_compression},
        {"http://[1::2::3]/", UrlError::ipv6_multiple_compression},
        {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::ipv6_too_many_pieces},
        {"http://[1:2]/", UrlError::ipv6_too_few_pieces},
        {"http://[1:]/", UrlError::ipv6_invalid_code_point},
        {"http://[12345::]/", UrlError::ipv6_invalid_code_point},
        {"http://[www.example.com]/", UrlError::ipv6_invalid_code_point},
        {"http://[]/", UrlError::ipv6_too_few_pieces},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::ipv4_in_ipv6_too_many_pieces},
        {"http://[::1.2.3.4.5]/", UrlError::ipv4_in_ipv6_invalid_code_point},
        {"http://[::1.2.3.04]/", UrlError::ipv4_in_ipv6_invalid_code_point},
        {"http://[::1.2.3.256]/", UrlError::ipv4_in_ipv6_out_of_range_part},
        {"http://[::1.2.3]/", UrlError::ipv4_in_ipv6_too_few_parts},
        {"foo://[::1/", UrlError::ipv6_unclosed},
    };
    expect_refusals(cases);
}

TEST(UrlParse, drops_default_ports_and_keeps_others) {
    const HrefCase cases[] = {
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"http://example.com:00080/", "http://example.com/"},
        {"https://example.com:80/", "https://example.com:80/"},
        {"ws://example.com:80/", "ws://example.com/"},
        {"wss://example.com:443/", "wss://example.com/"},
        {"ftp://example.com:21/", "ftp://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"http://example.com:0/", "http://example.com:0/"},
        {"http://example.com:65535/", "http://example.com:65535/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:", "http://example.com/"},
        {"foo://h:80/", "foo://h:80/"},
        {"foo://h:/", "foo://h/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_ports_out_of_range_or_not_numeric) {
    const RefusalCase cases[] = {
        {"http://example.com:65536/", UrlError::port_out_of_range},
        {"http://example.com:99999999999999999999/", UrlError::port_out_of_range},
        {"http://example.com:8a/", UrlError::port_invalid},
        {"http://example.com:-1/", UrlError::port_invalid},
        {"http://example.com: 80/", UrlError::port_invalid},
        {"http://[::1]:x/", UrlError::port_invalid},
        {"foo://h:1:2/", UrlError::port_invalid},
    };
    expect_refusals(cases);
}

TEST(UrlParse, percent_encodes_userinfo) {
    const HrefCase cases[] = {
        {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
        {"http://a@b@host/", "http://a%40b@host/"},
        {"http://u:p:q@host/", "http://u:p%3Aq@host/"},
        {"http://@host/", "http://host/"},
        {"http://:@host/", "http://host/"},
        {"http://:pass@host/", "http://:pass@host/"},
        {"http://user:@host/", "http://user@host/"},
        {"http://ü;=[]^|@host/", "http://%C3%BC%3B%3D%5B%5D%5E%7C@host/"},
        {"http://user@host:8080/", "http://user@host:8080/"},
        {"foo://u:p@h/", "foo://u:p@h/"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, normalises_dot_segments_and_encodes_paths) {
    const HrefCase cases[] = {
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
        {"http://h/a/.%2E/b", "http://h/b"},
        {"http://h/a/%2e./b", "http://h/b"},
        {"http://h/..", "http://h/"},
        {"http://h/../../x", "http://h/x"},
        {"http://h/a/..", "http://h/"},
        {"http://h/a/.", "http://h/a/"},
        {"http://h/a/..?q", "http://h/?q"},
        {"http://h/a//b", "http://h/a//b"},
        {"http://h/...", "http://h/..."},
        {"http://h/%2e%2f", "http://h/%2e%2f"},
        {"http://h/a%2fb", "http://h/a%2fb"},
        {"http://h/%zz%", "http://h/%zz%"},
        {"http://h/ü", "http://h/%C3%BC"},
        {"http://h/\"<>`{}^", "http://h/%22%3C%3E%60%7B%7D%5E"},
        {"http://h/'|[]", "http://h/'|[]"},
        {"foo://h/a/../b", "foo://h/b"},
        {"foo:/a/./b", "foo:/a/b"},
        {"foo:/.//p", "foo:/.//p"},
        {"foo:/..//p", "foo:/.//p"},
        {"foo://", "foo://"},
        {"foo:///x", "foo:///x"},
        {"foo://host", "foo://host"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, encodes_opaque_paths_as_little_as_possible) {
    const HrefCase cases[] = {
        {"sc:ü", "sc:%C3%BC"},
        {"sc:a\x01" "b", "sc:a%01b"},
        {"sc:\"<>`{} ", "sc:\"<>`{}"},
        {"sc:a b ?x", "sc:a b%20?x"},
        {"sc:a #f", "sc:a%20#f"},
        {"sc:%zz", "sc:%zz"},
        {"javascript:alert(\"x\")//?#", "javascript:alert(\"x\")//?#"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, encodes_queries_and_fragments_by_their_own_sets) {
    const HrefCase cases[] = {
        {"http://h/?a b'\"<>`{}", "http://h/?a%20b%27%22%3C%3E`{}"},
        {"foo://h/?a b'\"<>", "foo://h/?a%20b'%22%3C%3E"},
        {"http://h/?ü#ü", "http://h/?%C3%BC#%C3%BC"},
        {"http://h/?q=%zz&r=?", "http://h/?q=%zz&r=?"},
        {"http://h/#a b`<>\"'{}", "http://h/#a%20b%60%3C%3E%22'{}"},
        {"http://h/#f#g?h", "http://h/#f#g?h"},
        {"sc:x?a b#c d", "sc:x?a%20b#c%20d"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, handles_file_urls) {
    const HrefCase cases[] = {
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"file://", "file:///"},
        {"file:", "file:///"},
        {"file:/etc", "file:///etc"},
        {"file:etc", "file:///etc"},
        {"FILE:///x", "file:///x"},
        {"file://localhost/etc", "file:///etc"},
        {"file://LOCALHOST/etc", "file:///etc"},
        {"file://server/share", "file://server/share"},
        {"file://Server.Example/share", "file://server.example/share"},
        {"file:\\\\server\\share\\x", "file://server/share/x"},
        {"file:////x", "file:////x"},
        {"file:c:/x", "file:///c:/x"},
        {"file:///C|/foo", "file:///C:/foo"},
        {"file://C:/foo", "file:///C:/foo"},
        {"file://C|/foo", "file:///C:/foo"},
        {"file:///C:/../..", "file:///C:/"},
        {"file:///C:/a/../../x", "file:///C:/x"},
        {"file:///a/C|/x", "file:///a/C|/x"},
        {"file:///?q#f", "file:///?q#f"},
    };
    expect_hrefs(cases);
}

TEST(UrlParse, refuses_file_urls_with_invalid_hosts) {
    const RefusalCase cases[] = {
        {"file://exa mple/", UrlError::domain_invalid_code_point},
        {"file://[::1/", UrlError::ipv6_unclosed},
        {"file://256.1.1.1/", UrlError::ipv4_out_of_range_part},
    };
    expect_refusals(cases);
}

TEST(UrlParse, replaces_ill_formed_utf8_with_the_replacement_character) {
    const HrefCase cases[] = {
        {"http://h/a\xFF" "b", "http://h/a%EF%BF%BDb"},
        {"http://h/?\xC3", "http://h/?%EF%BF%BD"},
        {"http://h/#\xED\xA0\x80", "http://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"sc:\xE2\x82", "sc:%EF%BF%BD"},
    };
    expect_hrefs(cases);
}

}  // namespace
}  // namespace platform::text
