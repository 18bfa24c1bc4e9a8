#include <gtest/gtest.h>

#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/address_policy.hpp"
#include "platform/log/testing.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;

struct UrlCase {
    const char* url;
    const char* label;    // the host label when it passes
    const char* message;  // the refusal's message otherwise
    const char* event;    // the WARN message of a refusal
};

constexpr const char* kNotAllowed = "Ingestion URL host is not allowed";
constexpr const char* kRange = "Rejected ingestion URL pointing to restricted network range";
constexpr const char* kLocal = "Rejected ingestion URL to localhost";

constexpr UrlCase kUrlCases[] = {
    {"ftp://example.com/file", nullptr, "Unsupported URL scheme for ingestion", "Rejected ingestion URL due to unsupported scheme"},
    {"file:///etc/passwd", nullptr, "Unsupported URL scheme for ingestion", "Rejected ingestion URL due to unsupported scheme"},
    {"http://localhost/", nullptr, kNotAllowed, kLocal},
    {"http://localhost:8080/a", nullptr, kNotAllowed, kLocal},
    {"http://LOCALHOST/", nullptr, kNotAllowed, kLocal},
    {"http://localhost./", nullptr, kNotAllowed, kLocal},
    {"http://app.localhost/", nullptr, kNotAllowed, kLocal},
    {"http://127.0.0.1/", nullptr, kNotAllowed, kRange},
    {"http://127.200.1.1/", nullptr, kNotAllowed, kRange},
    {"http://10.0.0.5/", nullptr, kNotAllowed, kRange},
    {"http://192.168.1.1/", nullptr, kNotAllowed, kRange},
    {"http://169.254.169.254/latest", nullptr, kNotAllowed, kRange},
    {"http://0.0.0.0/", nullptr, kNotAllowed, kRange},
    {"http://0.1.2.3/", nullptr, kNotAllowed, kRange},
    {"http://100.64.0.1/", nullptr, kNotAllowed, kRange},
    {"http://198.19.255.255/", nullptr, kNotAllowed, kRange},
    {"http://240.0.0.1/", nullptr, kNotAllowed, kRange},
    {"http://0x7f000001/", nullptr, kNotAllowed, kRange},
    {"http://172.16.0.1/", nullptr, kNotAllowed, kRange},
    {"http://172.31.255.255/", nullptr, kNotAllowed, kRange},
    {"http://224.0.0.1/", nullptr, kNotAllowed, kRange},
    {"http://239.255.255.250/", nullptr, kNotAllowed, kRange},
    {"http://[::1]/", nullptr, kNotAllowed, kRange},
    {"http://[fe80::1]/", nullptr, kNotAllowed, kRange},
    {"http://[fd00::1]/", nullptr, kNotAllowed, kRange},
    {"http://[ff02::1]/", nullptr, kNotAllowed, kRange},
    {"http://[::]/", nullptr, kNotAllowed, kRange},
    {"http://[::ffff:127.0.0.1]/", nullptr, kNotAllowed, kRange},
    {"http://[::ffff:10.1.2.3]/", nullptr, kNotAllowed, kRange},
    {"http://172.15.255.255/", "172_15_255_255", nullptr, nullptr},
    {"http://172.32.0.1/", "172_32_0_1", nullptr, nullptr},
    {"http://223.255.255.255/", "223_255_255_255", nullptr, nullptr},
    {"http://203.0.113.10/", "203_0_113_10", nullptr, nullptr},
    {"http://[2001:db8::1]/", "_2001_db8__1_", nullptr, nullptr},
    {"https://a-b.c.d/path?q=1", "a_b_c_d", nullptr, nullptr},
    {"http://localhost.example.com/", "localhost_example_com", nullptr, nullptr},
};

TEST(IngestionUrlCheck, refuses_other_schemes_localhost_names_and_restricted_literals) {
    for (const auto& c : kUrlCases) {
        SCOPED_TRACE(c.url);
        auto url = platform::text::Url::parse(c.url);
        ASSERT_TRUE(url);
        CaptureSink sink("warn");
        auto label = validate_ingestion_url(*url);
        if (c.label) {
            ASSERT_TRUE(label) << label.error().display();
            EXPECT_EQ(*label, c.label);
            EXPECT_TRUE(sink.events().empty());
        } else {
            ASSERT_FALSE(label);
            EXPECT_EQ(label.error().display(), std::string("Validation error: ") + c.message);
            EXPECT_TRUE(sink.contains(Level::Warn, kTarget, c.event));
        }
    }
}

TEST(IngestionUrlCheck, refusal_events_carry_the_address_without_credentials_or_query) {
    auto url = platform::text::Url::parse("http://user:secret@10.0.0.5/a?token=abc");
    ASSERT_TRUE(url);
    CaptureSink sink("warn");
    ASSERT_FALSE(validate_ingestion_url(*url));
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field_text("url"), "http://10.0.0.5/a");
    EXPECT_EQ(events[0].field_text("ip"), "10.0.0.5");
    EXPECT_EQ(events[0].field_text("host"), "10.0.0.5");
    EXPECT_EQ(events[0].line.find("secret"), std::string::npos);
    EXPECT_EQ(events[0].line.find("token"), std::string::npos);
}

TEST(LoggableUrl, drops_userinfo_query_and_fragment_also_of_text_that_does_not_parse) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@example.com:8443/a/b?x=1#f", "https://example.com:8443/a/b"},
        {"http://example.com", "http://example.com/"},
        {"not a url user:pw@host/x?secret", "host/x"},
        {"http://us er:pw@bad host/p?q", "http://bad host/p"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(loggable_url(in), out) << in;
}

TEST(AddressPolicy, only_globally_routable_addresses_are_public) {
    const std::pair<const char*, bool> cases[] = {
        {"93.184.216.34", true},   {"8.8.8.8", true},         {"2606:4700::1111", true},
        {"127.0.0.1", false},      {"10.1.2.3", false},       {"100.100.0.1", false},
        {"192.0.2.1", false},      {"203.0.113.10", false},   {"198.18.0.1", false},
        {"255.255.255.255", false}, {"::1", false},           {"fe80::1", false},
        {"fd12::1", false},        {"::ffff:192.168.0.1", false}, {"::ffff:8.8.8.8", true},
        {"64:ff9b::a00:1", false}, {"64:ff9b::808:808", true}, {"2002:a00:1::", false},
        {"2001:db8::1", false},    {"::a00:1", false},
    };
    for (const auto& [text, global] : cases) EXPECT_EQ(is_global_address(ip::make_address(text)), global) << text;
}

TEST(ScreenshotName, host_label_then_fourteen_utc_digits) {
    using namespace std::chrono;
    auto at = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{678};
    EXPECT_EQ(screenshot_file_name("203_0_113_10", at), "203_0_113_10_screenshot_20250102030405.jpg");
}

TEST(ElapsedTime, written_with_its_unit) {
    using namespace std::chrono;
    EXPECT_EQ(format_elapsed(seconds{2}), "2s");
    EXPECT_EQ(format_elapsed(milliseconds{1500}), "1.5s");
    EXPECT_EQ(format_elapsed(microseconds{12'300}), "12.3ms");
    EXPECT_EQ(format_elapsed(nanoseconds{4'000}), "4µs");
    EXPECT_EQ(format_elapsed(nanoseconds{80}), "80ns");
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
