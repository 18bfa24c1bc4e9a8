// Every page route of the web router answers, behind the right guard, with its inputs read.

#include <gtest/gtest.h>

#include "web_app.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

struct RouteCase {
    verb method;
    const char* target;
    const char* body;  // sent as a URL-encoded form when not null
};

const std::string kFormType = "application/x-www-form-urlencoded";

// One request per protected route, with inputs its readers accept.
const RouteCase kProtected[] = {
    {verb::delete_, "/jobs/j1", nullptr},
    {verb::get, "/jobs/archive", nullptr},
    {verb::get, "/active-jobs", nullptr},
    {verb::delete_, "/text-content/t1", nullptr},
    {verb::get, "/file/f1", nullptr},
    {verb::get, "/search?query=a", nullptr},
    {verb::get, "/account", nullptr},
    {verb::post, "/set-api-key", ""},
    {verb::patch, "/update-timezone", "timezone=UTC"},
    {verb::get, "/change-password", nullptr},
    {verb::patch, "/change-password", "old_password=a&new_password=b"},
    {verb::delete_, "/delete-account", nullptr},
    {verb::get, "/admin", nullptr},
    {verb::patch, "/toggle-registrations", ""},
    {verb::patch, "/update-model-settings",
     "query_model=a&processing_model=b&image_processing_model=c&voice_processing_model=d&embedding_model=e"},
    {verb::get, "/edit-query-prompt", nullptr},
    {verb::patch, "/update-query-prompt", "query_system_prompt=p"},
    {verb::get, "/edit-ingestion-prompt", nullptr},
    {verb::patch, "/update-ingestion-prompt", "ingestion_system_prompt=p"},
    {verb::get, "/edit-image-prompt", nullptr},
    {verb::patch, "/update-image-prompt", "image_processing_prompt=p"},
    {verb::get, "/chat", nullptr},
    {verb::post, "/chat", "content=hi"},
    {verb::get, "/chat/c1", nullptr},
    {verb::post, "/chat/c1", "content=hi"},
    {verb::delete_, "/chat/c1", nullptr},
    {verb::get, "/chat/c1/title", nullptr},
    {verb::patch, "/chat/c1/title", "title=t"},
    {verb::get, "/chat/sidebar", nullptr},
    {verb::post, "/initialized-chat", "user_query=q&llm_response=r&references=%5B%5D"},
    {verb::get, "/chat/response-stream?message_id=m1", nullptr},
    {verb::get, "/chat/reference/e1", nullptr},
    {verb::get, "/content", nullptr},
    {verb::get, "/content/recent", nullptr},
    {verb::get, "/content/t1/read", nullptr},
    {verb::get, "/content/t1", nullptr},
    {verb::patch, "/content/t1", "context=c&category=k&text=t"},
    {verb::delete_, "/content/t1", nullptr},
    {verb::get, "/knowledge", nullptr},
    {verb::get, "/knowledge/graph.json", nullptr},
    {verb::get, "/knowledge-entity/new", nullptr},
    {verb::post, "/knowledge-entity", "name=n&entity_type=Idea"},
    {verb::get, "/knowledge-entity/e1", nullptr},
    {verb::delete_, "/knowledge-entity/e1", nullptr},
    {verb::patch, "/knowledge-entity/e1", "id=e1&name=n&entity_type=Idea&description=d"},
    {verb::post, "/knowledge-entity/suggestions", "entity_type=Idea"},
    {verb::post, "/knowledge-relationship", "in_=a&out=b&relationship_type=r"},
    {verb::delete_, "/knowledge-relationship/r1", nullptr},
    {verb::get, "/ingress-form", nullptr},
    {verb::post, "/ingress-form", ""},
    {verb::get, "/task/status-stream?task_id=t1", nullptr},
    {verb::get, "/hide-ingress-form", nullptr},
    {verb::get, "/scratchpad", nullptr},
    {verb::post, "/scratchpad", "title=t"},
    {verb::get, "/scratchpad/s1/modal", nullptr},
    {verb::patch, "/scratchpad/s1/auto-save", "content=c"},
    {verb::patch, "/scratchpad/s1/title", "title=t"},
    {verb::delete_, "/scratchpad/s1", nullptr},
    {verb::post, "/scratchpad/s1/archive", ""},
    {verb::post, "/scratchpad/s1/ingest", ""},
    {verb::post, "/scratchpad/s1/restore", ""},
};

Reply send(TestClient& client, const RouteCase& c, std::vector<Header> headers) {
    if (c.body) headers.push_back({"Content-Type", kFormType});
    return client.send(c.method, c.target, std::move(headers), c.body ? c.body : "");
}

class RouteTable : public WebApp {};

TEST_F(RouteTable, has_sixty_one_protected_routes) { EXPECT_EQ(std::size(kProtected), 61u); }

TEST_F(RouteTable, every_protected_route_redirects_a_visitor_to_signin) {
    for (const auto& c : kProtected) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        auto reply = send(client, c, {});
        EXPECT_EQ(reply.status, 303u);
        EXPECT_EQ(reply.header("Location"), "/signin");
    }
}

TEST_F(RouteTable, every_protected_route_reaches_its_handler_when_signed_in) {
    auto cookie = signed_in_cookie();
    for (const auto& c : kProtected) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        auto reply = send(client, c, {{"Cookie", cookie}});
        EXPECT_EQ(reply.status, 501u) << reply.body;
        EXPECT_NE(reply.body.find("Not Implemented"), std::string::npos);
    }
}

TEST_F(RouteTable, public_routes_answer_visitors_and_signed_in_users) {
    struct Case { verb method; const char* target; const char* body; bool signed_in; unsigned status; const char* location; };
    const Case cases[] = {
        {verb::get, "/", nullptr, false, 303, "/signin"},
        {verb::get, "/", nullptr, true, 501, ""},
        {verb::get, "/signin", nullptr, false, 501, ""},
        {verb::get, "/signin", nullptr, true, 303, "/"},
        {verb::post, "/signin", "email=a&password=b", false, 501, ""},
        {verb::get, "/signup", nullptr, false, 501, ""},
        {verb::get, "/signup", nullptr, true, 303, "/"},
        {verb::post, "/signup", "email=a&password=b&timezone=UTC", false, 501, ""},
        {verb::get, "/signout", nullptr, false, 303, "/"},
        {verb::get, "/assets/htmx.min.js", nullptr, false, 200, ""},
    };
    auto cookie = signed_in_cookie();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.signed_in ? " signed in" : ""));
        auto client = this->client();
        std::vector<Header> headers;
        if (c.signed_in) headers.push_back({"Cookie", cookie});
        auto reply = send(client, {c.method, c.target, c.body}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Location"), c.location);
    }
}

TEST_F(RouteTable, signing_out_forgets_the_user_of_the_session) {
    auto cookie = signed_in_cookie();
    auto client = this->client();
    auto out = client.get("/signout", {{"Cookie", cookie}});
    EXPECT_EQ(out.status, 303u);
    auto renewed = cookie_of(out);
    ASSERT_FALSE(renewed.empty());
    EXPECT_NE(renewed, cookie);  // the session continues under a new id
    EXPECT_EQ(client.get("/account", {{"Cookie", renewed}}).header("Location"), "/signin");
    EXPECT_EQ(client.get("/account", {{"Cookie", cookie}}).header("Location"), "/signin");
}

TEST_F(RouteTable, static_segments_win_over_parameters) {
    auto cookie = signed_in_cookie();
    auto client = this->client();
    // Each of these would be 405 (or 501 without the refusal) had the parameter route matched.
    EXPECT_EQ(client.get("/jobs/archive", {{"Cookie", cookie}}).status, 501u);
    EXPECT_EQ(client.send(verb::post, "/knowledge-entity/suggestions", {{"Cookie", cookie}, {"Content-Type", kFormType}}, "")
                  .status,
              501u);
    auto stream = client.get("/chat/response-stream", {{"Cookie", cookie}});
    EXPECT_EQ(stream.status, 400u);
    EXPECT_EQ(stream.body, "Failed to deserialize query string: missing field `message_id`");
    // The static path wins even for a method only the parameter route serves.
    EXPECT_EQ(client.send(verb::delete_, "/jobs/archive", {{"Cookie", cookie}}).status, 405u);
}

TEST_F(RouteTable, unknown_paths_get_the_404_page_never_the_signin_redirect) {
    auto client = this->client();
    auto page = client.get("/no/such/page");
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Page Not Found"), std::string::npos);
    auto htmx = client.get("/nowhere", {{"HX-Request", "true"}});
    EXPECT_EQ(htmx.status, 204u);
    EXPECT_NE(htmx.header("HX-Trigger").find("\"title\":\"Page Not Found\""), std::string::npos);
    // A missing asset stays the file service's empty 404.
    auto asset = client.get("/assets/missing.js");
    EXPECT_EQ(asset.status, 404u);
    EXPECT_EQ(asset.body, "");
}

TEST_F(RouteTable, known_paths_with_other_methods_answer_405) {
    auto client = this->client();
    EXPECT_EQ(client.send(verb::post, "/", {}, "").status, 405u);
    EXPECT_EQ(client.get("/set-api-key").status, 405u);
}

}  // namespace
}  // namespace html_router::testing
