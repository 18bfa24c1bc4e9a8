// The key check: which header gives the key, refusals before any query or body read, revoked
// keys, and the 405 of a wrong method before any key check.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "api_app.hpp"
#include "api_router/middleware_api_auth.hpp"

namespace api_router::testing {
namespace {

using platform::http::beast_http::verb;
namespace http = platform::http;

// One body for a missing, unknown or malformed key, so the reply does not tell which of them it
// was.
constexpr std::string_view kUnauthorized = R"({"error":"You have to be authenticated","status":"error"})";

std::optional<std::string> key_of(std::vector<Header> headers) {
    http::beast_http::fields fields;
    // insert keeps repeated headers side by side, where set would replace the earlier one; the
    // case with two X-API-Key headers depends on that.
    for (auto& header : headers) fields.insert(header.name, header.value);
    http::Request request(verb::get, "GET", "/categories", 11, std::move(fields));
    return extract_api_key(request);
}

TEST(ExtractApiKey, takes_the_key_from_the_headers_by_the_rules) {
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<std::string> key;
    };
    // An empty string and nullopt are different results: an empty X-API-Key counts as a given key
    // and yields "", while a header that gives no key yields nullopt. For a bearer only the outer
    // blanks go, so "Bearer  \t k2 \t" gives "k2" and "Bearer k2 more" keeps its inner space.
    const Case cases[] = {
        {"no header", {}, std::nullopt},
        {"x-api-key whole", {{"X-API-Key", "k 1\t2"}}, "k 1\t2"},
        {"any letter case of the name", {{"x-api-KEY", "k1"}}, "k1"},
        {"x-api-key wins over a bearer", {{"X-API-Key", "wrong"}, {"Authorization", "Bearer right"}}, "wrong"},
        {"an empty x-api-key shadows a bearer", {{"X-API-Key", ""}, {"Authorization", "Bearer right"}}, ""},
        {"a non-ascii x-api-key is ignored", {{"X-API-Key", "k\xC3\xA9"}, {"Authorization", "Bearer right"}}, "right"},
        {"the first of repeated headers", {{"X-API-Key", "first"}, {"X-API-Key", "second"}}, "first"},
        {"bearer trimmed", {{"Authorization", "Bearer  \t k2 \t"}}, "k2"},
        {"bearer keeps inner text", {{"Authorization", "Bearer k2 more"}}, "k2 more"},
        {"lower-case bearer", {{"Authorization", "bearer k2"}}, std::nullopt},
        {"basic", {{"Authorization", "Basic k2"}}, std::nullopt},
        {"bare bearer", {{"Authorization", "Bearer"}}, std::nullopt},
        {"bearer and blanks only, which the header's own trimming leaves bare", {{"Authorization", "Bearer   "}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_of(c.headers), c.key);
    }
}

class ApiAuth : public ApiApp {};

TEST_F(ApiAuth, admits_the_owner_of_a_key_in_either_header_and_refuses_the_rest) {
    auto key = user_with_key("u1");
    struct Case {
        const char* name;
        std::vector<Header> headers;
        unsigned status;
    };
    // Where both headers are sent, the valid bearer must not rescue the request: X-API-Key alone
    // decides, so "nope" and "" both end in 401. The last two cases carry the real key, which
    // shows that extra text or a lower-case scheme is enough for a refusal.
    const Case cases[] = {
        {"x-api-key", {{"X-API-Key", key}}, 200},
        {"bearer with blanks", {{"Authorization", "Bearer   " + key}}, 200},
        {"no key", {}, 401},
        {"unknown key", {{"X-API-Key", "vk_0123456789abcdef0123456789abcdef"}}, 401},
        {"wrong x-api-key beside a valid bearer", {{"X-API-Key", "nope"}, {"Authorization", "Bearer " + key}}, 401},
        {"empty x-api-key beside a valid bearer", {{"X-API-Key", ""}, {"Authorization", "Bearer " + key}}, 401},
        {"key and more text", {{"Authorization", "Bearer " + key + " more"}}, 401},
        {"lower-case bearer", {{"Authorization", "bearer " + key}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = client().get("/api/v1/categories", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        if (c.status == 401) EXPECT_EQ(reply.body, kUnauthorized);
        // Checked for admitted and refused requests alike: a key request must not start a session.
        EXPECT_FALSE(reply.has_header("Set-Cookie"));
    }
}

TEST_F(ApiAuth, a_replaced_key_is_refused_and_the_new_one_works) {
    auto old_key = user_with_key("u1");
    // Issuing a second key for the same user replaces the first, so the old one is tried only
    // after this call.
    auto new_key = issue_key("u1");
    EXPECT_EQ(client().get("/api/v1/categories", {{"X-API-Key", old_key}}).status, 401u);
    EXPECT_EQ(client().get("/api/v1/categories", {{"X-API-Key", new_key}}).status, 200u);
}

TEST_F(ApiAuth, a_refused_request_leaves_its_body_unread_and_stores_nothing) {
    // The fields form a complete submission; the same ones with a valid key are accepted with 200
    // in a later test, so the key is the sole reason for the 401.
    auto reply = ingress("vk_unknown", {{"context", "c", {}}, {"category", "c", {}}, {"content", "some text", {}}});
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, kUnauthorized);
    // The table is read directly, because the 401 by itself would not show that no task was
    // queued.
    auto tasks = run(db().query("SELECT * FROM ingestion_task;"));
    auto rows = common::storage::types::take_all<common::storage::types::IngestionTask>(tasks, 0);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(ApiAuth, a_wrong_method_answers_405_before_any_key_check) {
    struct Case {
        verb method;
        const char* target;
        const char* allow;
    };
    // None of these requests carries a key, so a key check that ran first would turn the 405 of
    // the protected routes into a 401. Routes that answer GET must name HEAD in Allow too.
    const Case cases[] = {
        {verb::post, "/api/v1/categories", "GET, HEAD"},
        {verb::get, "/api/v1/ingress", "POST"},
        {verb::delete_, "/api/v1/live", "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client().send(c.method, c.target);
        EXPECT_EQ(reply.status, 405u);
        EXPECT_EQ(reply.header("Allow"), c.allow);
        EXPECT_FALSE(reply.has_header("Set-Cookie"));
    }
}

TEST_F(ApiAuth, a_foreign_origin_passes_and_gets_no_cookie_while_unknown_api_paths_get_the_web_page) {
    auto key = user_with_key("u1");
    auto reply = ingress(key, {{"context", "c", {}}, {"category", "c", {}}, {"content", "some text", {}}},
                         {{"Origin", "https://elsewhere.example"}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.has_header("Set-Cookie"));

    // Sent without a key: an unknown path under the API prefix falls through to the HTML 404 and
    // not to the JSON 401.
    auto unknown = client().get("/api/v1/nothing");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_TRUE(unknown.header("Content-Type").starts_with("text/html"));
}

class ApiOverAFailingDatabase : public ApiApp {
protected:
    // Serves the API over a connection that is already closed, so queries fail instead of waiting.
    // It opens a connection of its own for this, and the close must come before the client is
    // moved into the shared pointer.
    void close_database() {
        auto own = run(SurrealDbClient::connect("memory", ::testing::database::root().user,
                                                ::testing::database::root().pass, "n", "d"));
        ASSERT_TRUE(own) << own.error().debug();
        own->client().close();
        serve_api_over(std::make_shared<const SurrealDbClient>(std::move(*own)));
    }
};

// The pids of this process's children, from every thread's list.
std::set<std::string> children() {
    std::set<std::string> pids;
    // Linux lists children under the thread that started them, so reading only the calling
    // thread's list could miss a process started by a worker thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        std::string pid;
        while (list >> pid) pids.insert(pid);
    }
    return pids;
}

TEST_F(ApiOverAFailingDatabase, ready_gives_up_on_a_database_that_does_not_answer_after_5_seconds) {
    // Taken before connecting, so that the difference between the two sets is the process started
    // for this connection.
    auto before = children();
    auto own = run(SurrealDbClient::connect("memory", ::testing::database::root().user,
                                            ::testing::database::root().pass, "n", "d"));
    ASSERT_TRUE(own) << own.error().debug();
    std::vector<int> host;
    for (const auto& pid : children())
        if (!before.contains(pid)) host.push_back(std::stoi(pid));
    // Exactly one new child is required, because the signals below go to it; with none or several
    // the test could stop the wrong process.
    ASSERT_EQ(host.size(), 1u);
    // The client is copied, not moved, since own is still needed to close the connection at the
    // end. The process is then stopped and not killed: its connection stays open but silent, which
    // is the case that needs a time limit.
    serve_api_over(std::make_shared<const SurrealDbClient>(*own));
    ::kill(host[0], SIGSTOP);
    auto probe = client();
    timeval patience{10, 0};  // longer than the probe's own 5 s
    ::setsockopt(probe.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto started = std::chrono::steady_clock::now();
    auto reply = probe.get("/api/v1/ready");
    auto waited = std::chrono::steady_clock::now() - started;
    ::kill(host[0], SIGCONT);
    // The process was resumed just before this, ahead of the checks, so it can react to the close
    // and is not left stopped when a check fails.
    own->client().close();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, R"({"status":"error","checks":{"db":"fail"},"reason":"Database unavailable"})");
    // The lower bound rules out an immediate failure and leaves 100 ms for timer rounding; the
    // upper one shows that the route's own limit ended the wait, not the client's 10 s.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(6));
}

TEST_F(ApiOverAFailingDatabase, a_protected_request_answers_500_and_logs_one_error_while_live_answers) {
    close_database();
    // Created after the connection is closed, so the count below covers the request and not the
    // preparation.
    platform::log::testing::CaptureSink sink("error");
    // No user owns this key, yet the answer must be 500 and not 401: when the lookup itself fails,
    // nothing is known about the key.
    auto reply = client().get("/api/v1/categories", {{"X-API-Key", "vk_any"}});
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"error":"Internal server error","status":"error"})");
    auto events = sink.events();
    // Fatal, because the lines below read the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "api_router::error");
    EXPECT_TRUE(events[0].message.starts_with("Internal error: Database(")) << events[0].message;

    // The liveness route needs neither key nor database, so it still answers over the same closed
    // connection.
    auto live = client().get("/api/v1/live");
    EXPECT_EQ(live.status, 200u);
    EXPECT_EQ(live.body, R"({"status":"ok"})");
}

TEST_F(ApiOverAFailingDatabase, ready_answers_503_with_a_fixed_reason_and_logs_the_detail) {
    close_database();
    platform::log::testing::CaptureSink sink("error");
    auto reply = client().get("/api/v1/ready");
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // The same body as after the timeout: the caller cannot tell a closed database from a silent
    // one, and the detail goes to the log.
    EXPECT_EQ(reply.body, R"({"status":"error","checks":{"db":"fail"},"reason":"Database unavailable"})");
    EXPECT_EQ(sink.events().size(), 1u);
    // The readiness route logs under its own target, unlike the protected request above, whose
    // failure is logged under api_router::error.
    EXPECT_EQ(sink.events()[0].target, "api_router::routes::readiness");
}

}  // namespace
}  // namespace api_router::testing
