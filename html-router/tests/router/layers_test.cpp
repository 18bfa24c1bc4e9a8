// The layers of the web router on real requests: their order, the session cookie, sessions kept
// in the database, visit counting, the same-origin check and the form refusals of real routes.

#include <gtest/gtest.h>

#include <date/date.h>

#include <regex>
#include <sstream>

#include "platform/http/server/compression.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Form routes refuse a body sent without this type, so posts meant to reach the form parser carry
// it.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

class Layers : public WebApp {};

// The pattern must match the whole cookie, so an extra or reordered attribute fails too. Max-Age
// is 100 days of 86400 seconds, which makes 8640000.
TEST_F(Layers, the_session_cookie_is_secure_http_only_lax_for_the_whole_site_for_100_days) {
    auto client = this->client();
    auto reply = client.get("/signin");
    auto cookie = reply.header("Set-Cookie");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cookie, m,
                                 std::regex("session=([A-Za-z0-9_-]{43}); HttpOnly; SameSite=Lax; Secure; Path=/; "
                                            "Max-Age=8640000; Expires=(\\w{3}, \\d{2} \\w{3} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT)")))
        << cookie;
    std::istringstream in(m[2].str());
    std::chrono::sys_seconds expires;
    in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", expires);
    // A failed parse would leave the date without a usable value, so the test stops before it
    // calculates with it.
    ASSERT_FALSE(in.fail());
    auto ahead = expires - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Expires is an absolute time set by the server a moment earlier, so the difference may be off
    // by up to 60 seconds.
    EXPECT_NEAR(static_cast<double>(ahead.count()), 100.0 * 86400, 60);
}

TEST_F(Layers, a_session_is_kept_in_the_database_and_survives_a_restart) {
    auto client = this->client();
    auto first = cookie_of(client.get("/signin"));
    ASSERT_FALSE(first.empty());
    // The store is keyed by the bare id, so the cookie's name is cut off first.
    auto id = first.substr(std::string("session=").size());
    auto stored = run(store().load(id));
    // Two checks in one: the load itself succeeded, and it found a record.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->data["counted_visitor"], true);

    start();
    auto again = this->client();
    // Read after the restart and just before the request, so the differences below come from that
    // one page load.
    auto before = counters();
    auto reply = again.get("/signin", {{"Cookie", first}});
    EXPECT_FALSE(reply.has_header("Set-Cookie"));  // nothing changed, nothing written
    // The flag counted_visitor comes back with the stored session, so the returning visitor adds a
    // page load but no new visitor.
    EXPECT_EQ(counters().visitors, before.visitors);
    EXPECT_EQ(counters().page_loads, before.page_loads + 1);
}

TEST_F(Layers, a_request_that_stores_nothing_gets_no_cookie_and_no_record) {
    auto client = this->client();
    // A post is not counted as a visit, so the visit counter does not write to the session either.
    auto reply = client.send(verb::post, "/signin", {kForm}, "email=a&password=b");
    EXPECT_EQ(reply.status, 200u);  // a refused sign-in stores nothing
    EXPECT_FALSE(reply.has_header("Set-Cookie"));
    auto rows = run(db().query("SELECT * FROM test_session_table;"));
    auto value = common::storage::types::statement_value(rows, 0);
    ASSERT_TRUE(value);
    const auto* list = (*value)->as_array();
    // The query may answer with no value or with an empty list, and both mean that no session was
    // written.
    EXPECT_TRUE((*value)->is_nullish() || (list && list->empty())) << platform::surreal::to_surql(**value);
}

TEST_F(Layers, a_forged_or_unknown_cookie_starts_a_new_session) {
    auto client = this->client();
    // The first value is malformed. The second has the length and alphabet of a real id but no
    // record in the store.
    const std::string forged[] = {"session=x' OR 1=1", "session=" + std::string(43, 'a')};
    for (const auto& cookie : forged) {
        SCOPED_TRACE(cookie);
        auto reply = client.get("/knowledge", {{"Cookie", cookie}});
        // The page needs a signed-in user, so the redirect shows that the cookie gave no access.
        EXPECT_EQ(reply.header("Location"), "/signin");
        auto renewed = cookie_of(reply);
        EXPECT_TRUE(renewed.starts_with("session="));
        // The new session gets an id of its own. The one the client sent is not taken over.
        EXPECT_NE(renewed, cookie);
    }
}

TEST_F(Layers, the_guard_redirect_is_rendered_inside_the_session_and_compression_layers) {
    auto client = this->client();
    auto browser = client.get("/knowledge");
    EXPECT_EQ(browser.status, 303u);
    // The guard answers with a redirect page, and the 303 shows that the response middleware
    // turned it into a real response on the way out.
    EXPECT_EQ(browser.header("Location"), "/signin");
    EXPECT_EQ(browser.body, "");
    EXPECT_TRUE(browser.has_header("Set-Cookie"));  // the visit counter stored counted_visitor

    // Asks for gzip, but the body of an htmx redirect is empty, so there is nothing worth
    // compressing.
    auto htmx = client.get("/knowledge", {{"HX-Request", "true"}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(htmx.status, 200u);
    EXPECT_EQ(htmx.header("HX-Redirect"), "/signin");
    EXPECT_EQ(htmx.body, "");
    EXPECT_FALSE(htmx.has_header("Content-Encoding"));  // below 32 bytes
}

// The 404 page is long enough to be compressed. Finding both headers on it shows that the two
// layers work on the same response.
TEST_F(Layers, rendered_pages_are_compressed_after_the_session_cookie_is_set) {
    auto client = this->client();
    auto page = client.get("/no-such-page", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(page.has_header("Set-Cookie"));
}

TEST_F(Layers, a_cross_origin_state_change_is_refused_before_the_guard_and_the_handler) {
    auto cookie = signed_in_cookie();
    struct Case { std::vector<Header> headers; unsigned status; };
    // A 501 comes from beyond the origin check, so it means the request was let through. Without
    // Origin and Referer the request passes, and Referer alone is enough to refuse it.
    const Case cases[] = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Referer", "http://evil.example/page"}}, 403},
        {{{"Origin", "http://127.0.0.1"}}, 501},
        {{}, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers[0].value);
        auto client = this->client();
        auto signed_in = c.headers;
        signed_in.push_back({"Cookie", cookie});
        EXPECT_EQ(client.send(verb::delete_, "/chat/c1", signed_in).status, c.status);
    }
    auto visitor = this->client();
    // No cookie is sent here. A 403 instead of a redirect to the sign-in page shows that the
    // origin check runs before the guard, and the post below shows that it covers the open sign-in
    // route too.
    EXPECT_EQ(visitor.send(verb::delete_, "/chat/c1", {{"Origin", "http://evil.example"}}).status, 403u);
    EXPECT_EQ(visitor.send(verb::post, "/signin", {{"Origin", "http://evil.example"}, kForm}, "email=a&password=b").status,
              403u);
}

TEST_F(Layers, visits_count_by_the_path_rules) {
    struct Case { verb method; const char* target; std::int64_t page_loads; };
    // A dot in the query does not matter, as /search?query=a.b counts. The /assets rule goes by
    // prefix without a slash, so /assetsfoo is left out too. HEAD, POST and DELETE do not count,
    // and a GET counts even when it ends in a redirect or a 404.
    const Case cases[] = {
        {verb::get, "/", 1},
        {verb::get, "/search?query=a.b", 1},
        {verb::get, "/knowledge", 1},  // counted before the guard redirects
        {verb::get, "/nowhere", 1},
        {verb::head, "/", 0},
        {verb::post, "/signin", 0},
        {verb::delete_, "/chat/c1", 0},
        {verb::get, "/assets/style.css", 0},
        {verb::get, "/assetsfoo", 0},
        {verb::get, "/favicon.ico", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        // Counters are compared before and after each request, since the earlier cases have
        // already raised them.
        auto before = counters();
        client.send(c.method, c.target, c.method == verb::post ? std::vector<Header>{kForm} : std::vector<Header>{},
                    c.method == verb::post ? "email=a&password=b" : "");
        auto after = counters();
        EXPECT_EQ(after.page_loads - before.page_loads, c.page_loads);
        EXPECT_EQ(after.visitors - before.visitors, c.page_loads);  // each client is a new session
    }
}

TEST_F(Layers, a_visitor_is_counted_once_per_session) {
    auto client = this->client();
    auto before = counters();
    auto cookie = cookie_of(client.get("/"));
    // The cookie from the first reply is passed by hand, which puts all three requests in one
    // session: three page loads, one visitor.
    client.get("/", {{"Cookie", cookie}});
    client.get("/signin", {{"Cookie", cookie}});
    auto after = counters();
    EXPECT_EQ(after.visitors - before.visitors, 1);
    EXPECT_EQ(after.page_loads - before.page_loads, 3);
}

TEST_F(Layers, form_and_query_refusals_of_real_routes_are_plain_text) {
    auto cookie = signed_in_cookie();
    struct Case { verb method; const char* target; std::vector<Header> headers; std::string body; unsigned status; std::string answer; };
    // The requests are refused while they are being read, so ids such as s1 need no stored row.
    // The number 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. The
    // auto-save body is "content=" with 8 bytes plus 2097145 letters, which makes 2097153, one
    // byte over 2 MiB.
    const Case cases[] = {
        {verb::post, "/signin", {kForm}, "email=a&email=b&password=c", 422,
         "Failed to deserialize form body: duplicate field `email`"},
        {verb::get, "/task/status-stream", {}, "", 400, "Failed to deserialize query string: missing field `task_id`"},
        {verb::get, "/content?page=", {}, "", 400,
         "Failed to deserialize query string: page: cannot parse integer from empty string"},
        {verb::get, "/scratchpad/s1/modal?edit_title=1", {}, "", 400,
         "Failed to deserialize query string: edit_title: provided string was not `true` or `false`"},
        {verb::post, "/scratchpad", {{"Content-Type", "multipart/form-data; boundary=x"}}, "--x--", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {verb::patch, "/update-model-settings", {kForm},
         "query_model=a&processing_model=b&image_processing_model=c&voice_processing_model=d&embedding_model=e"
         "&embedding_dimensions=4294967296",
         422, "Failed to deserialize form body: embedding_dimensions: number too large to fit in target type"},
        {verb::post, "/knowledge-entity", {kForm}, "name=n&entity_type=Idea&colour=red", 422,
         "Failed to deserialize form body: unknown field `colour`, expected one of `name`, `entity_type`, "
         "`description`, `relationship_type`, `relationship_ids`, `relationship_ids[]`"},
        {verb::patch, "/scratchpad/s1/auto-save", {kForm}, "content=" + std::string(2'097'145, 'a'), 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        auto headers = c.headers;
        headers.push_back({"Cookie", cookie});
        headers.push_back({"HX-Request", "true"});  // refusals are never toasts
        auto reply = client.send(c.method, c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        // The full text is compared, so field names and their order in a message are part of what
        // is fixed here.
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(reply.has_header("HX-Trigger"));
    }
}

}  // namespace
}  // namespace html_router::testing
