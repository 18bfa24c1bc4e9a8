// Every page route of the web router answers, behind the right guard, with its inputs read.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "html_router/routes/routes.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Sends requests through the assembled web router and checks which handler answers, once as a
// visitor and once as a signed-in user. The table of protected requests is first compared with the
// router's own route tables, so a route added there without a row here fails, and so does a row
// whose route is gone; the guard tests then loop over the same table. To learn which handler was
// reached, the fixture wraps the router in a layer that copies the matched handler's name into a
// response header. A reply without that header was answered before any named handler was matched,
// for instance by the sign-in guard.
struct RouteCase {
    verb method;
    const char* target;
    const char* body;     // sent as a URL-encoded form when not null
    const char* handler;  // the handler function the route reaches
};

const std::string kFormType = "application/x-www-form-urlencoded";

// One request per protected route, with inputs its readers accept.
const RouteCase kProtected[] = {
    {verb::delete_, "/jobs/j1", nullptr, "delete_job"},
    {verb::get, "/jobs/archive", nullptr, "show_task_archive"},
    {verb::get, "/active-jobs", nullptr, "show_active_jobs"},
    {verb::delete_, "/text-content/t1", nullptr, "delete_text_content"},
    {verb::get, "/file/f1", nullptr, "serve_file"},
    {verb::get, "/search?query=a", nullptr, "show_search_results"},
    {verb::get, "/account", nullptr, "show_account_page"},
    {verb::post, "/set-api-key", "", "issue_api_key"},
    {verb::patch, "/update-timezone", "timezone=UTC", "change_timezone"},
    {verb::get, "/change-password", nullptr, "show_change_password_form"},
    {verb::patch, "/change-password", "old_password=a&new_password=b", "change_password"},
    {verb::delete_, "/delete-account", nullptr, "delete_account"},
    {verb::get, "/admin", nullptr, "show_admin_panel"},
    {verb::patch, "/toggle-registrations", "", "toggle_registration_status"},
    {verb::patch, "/update-model-settings", "query_model=a&processing_model=b&image_processing_model=c&voice_processing_model=d&embedding_model=e", "update_model_settings"},
    {verb::get, "/edit-query-prompt", nullptr, "show_edit_query_prompt"},
    {verb::patch, "/update-query-prompt", "query_system_prompt=p", "patch_query_prompt"},
    {verb::get, "/edit-ingestion-prompt", nullptr, "show_edit_ingestion_prompt"},
    {verb::patch, "/update-ingestion-prompt", "ingestion_system_prompt=p", "patch_ingestion_prompt"},
    {verb::get, "/edit-image-prompt", nullptr, "show_edit_image_prompt"},
    {verb::patch, "/update-image-prompt", "image_processing_prompt=p", "patch_image_prompt"},
    {verb::get, "/chat", nullptr, "show_chat_base"},
    {verb::post, "/chat", "content=hi", "new_chat_user_message"},
    {verb::get, "/chat/c1", nullptr, "show_existing_chat"},
    {verb::post, "/chat/c1", "content=hi", "new_user_message"},
    {verb::delete_, "/chat/c1", nullptr, "delete_conversation"},
    {verb::get, "/chat/c1/title", nullptr, "show_conversation_editing_title"},
    {verb::patch, "/chat/c1/title", "title=t", "patch_conversation_title"},
    {verb::get, "/chat/sidebar", nullptr, "reload_sidebar"},
    {verb::post, "/initialized-chat", "user_query=q&llm_response=r&references=%5B%5D", "new_chat_from_answer"},
    {verb::get, "/chat/response-stream?message_id=m1", nullptr, "get_response_stream"},
    {verb::get, "/chat/reference/e1", nullptr, "show_reference_tooltip"},
    {verb::get, "/content", nullptr, "show_content_page"},
    {verb::get, "/content/recent", nullptr, "show_recent_content"},
    {verb::get, "/content/t1/read", nullptr, "show_content_read_modal"},
    {verb::get, "/content/t1", nullptr, "show_text_content_edit_form"},
    {verb::patch, "/content/t1", "context=c&category=k&text=t", "patch_text_content"},
    {verb::delete_, "/content/t1", nullptr, "delete_content"},
    {verb::get, "/knowledge", nullptr, "show_knowledge_page"},
    {verb::get, "/knowledge/graph.json", nullptr, "get_knowledge_graph_json"},
    {verb::get, "/knowledge-entity/new", nullptr, "show_new_knowledge_entity_form"},
    {verb::post, "/knowledge-entity", "name=n&entity_type=Idea", "create_knowledge_entity"},
    {verb::get, "/knowledge-entity/e1", nullptr, "show_edit_knowledge_entity_form"},
    {verb::delete_, "/knowledge-entity/e1", nullptr, "delete_knowledge_entity"},
    {verb::patch, "/knowledge-entity/e1", "id=e1&name=n&entity_type=Idea&description=d", "patch_knowledge_entity"},
    {verb::post, "/knowledge-entity/suggestions", "entity_type=Idea", "suggest_knowledge_relationships"},
    {verb::post, "/knowledge-relationship", "in_=a&out=b&relationship_type=r", "save_knowledge_relationship"},
    {verb::delete_, "/knowledge-relationship/r1", nullptr, "delete_knowledge_relationship"},
    {verb::get, "/ingress-form", nullptr, "show_ingress_form"},
    {verb::post, "/ingress-form", "", "process_ingress_form"},
    {verb::get, "/task/status-stream?task_id=t1", nullptr, "get_task_updates_stream"},
    {verb::get, "/hide-ingress-form", nullptr, "hide_ingress_form"},
    {verb::get, "/scratchpad", nullptr, "show_scratchpad_page"},
    {verb::post, "/scratchpad", "title=t", "create_scratchpad"},
    {verb::get, "/scratchpad/s1/modal", nullptr, "show_scratchpad_modal"},
    {verb::patch, "/scratchpad/s1/auto-save", "content=c", "auto_save_scratchpad"},
    {verb::patch, "/scratchpad/s1/title", "title=t", "update_scratchpad_title"},
    {verb::delete_, "/scratchpad/s1", nullptr, "delete_scratchpad"},
    {verb::post, "/scratchpad/s1/archive", "", "archive_scratchpad"},
    {verb::post, "/scratchpad/s1/ingest", "", "ingest_scratchpad"},
    {verb::post, "/scratchpad/s1/restore", "", "restore_scratchpad"},
};

// A null body and an empty one differ here: null sends no Content-Type, while "" still announces a
// form without fields, as the row for /set-api-key needs. The header list is taken by value, so
// the form header is added to this request's copy and not to the caller's list.
Reply send(TestClient& client, const RouteCase& c, std::vector<Header> headers) {
    if (c.body) headers.push_back({"Content-Type", kFormType});
    return client.send(c.method, c.target, std::move(headers), c.body ? c.body : "");
}

const std::string kHandlerHeader = "X-Test-Handler";

// The server answers with the name of the handler that the request reached.
class RouteTable : public WebApp {
protected:
    // Replaces the router the base fixture would serve, so the requests of these tests pass
    // through the naming layer. The layer is added after the routes are built and wraps them from
    // outside, which lets it see replies of the guard as well as those of handlers.
    platform::http::Router app_router(std::shared_ptr<const HtmlState> state) override {
        auto router = html_routes(std::move(state));
        // The lambda captures nothing on purpose worth keeping: a coroutine lambda's captures live
        // in the closure and not in the coroutine frame, so a capture used after the co_await
        // would depend on how long the closure lives.
        router.layer([](platform::http::Request& request,
                        const platform::http::Endpoint& next) -> boost::asio::awaitable<platform::http::Response> {
            auto response = co_await next(request);
            // Read after the inner endpoint has finished, because the match is recorded in the
            // request while it is being routed. When no handler was matched there is no entry and
            // the response goes out unmarked.
            if (auto matched = request.extensions().get<routes::MatchedHandler>())
                response.headers().set(kHandlerHeader, std::string(matched->name));
            co_return response;
        });
        return router;
    }
};

using Routes = std::set<std::pair<verb, std::string>>;

// Flattens the tables to pairs of method and handler name. The path is not part of the pair, so a
// wrong path in a row is not noticed here but when the request fails to reach its handler. A pair
// that occurs twice fails the expectation and is kept once.
Routes routes_of(const std::vector<routes::RouteTable>& tables) {
    Routes out;
    for (const auto& table : tables)
        for (const auto& route : table) EXPECT_TRUE(out.emplace(route.method, route.handler).second) << route.handler;
    return out;
}

TEST_F(RouteTable, every_protected_route_of_the_tables_is_reached_by_a_case_here) {
    Routes expected;
    // Rows are held to the same uniqueness as the tables; two rows for one route would otherwise
    // collapse in the set and hide the repetition.
    for (const auto& c : kProtected) EXPECT_TRUE(expected.emplace(c.method, c.handler).second) << c.handler;
    // Set equality works in both directions: a table route without a row and a row without a table
    // route both fail.
    EXPECT_EQ(routes_of(routes::protected_route_tables()), expected);
}

TEST_F(RouteTable, handler_names_are_unique_across_the_tables) {
    std::map<std::string, int> seen;
    // Public and protected tables are counted in one map, since the response header carries the
    // name alone and a name used on both sides could not be told apart.
    for (const auto& tables : {routes::public_route_tables(), routes::protected_route_tables()})
        for (const auto& table : tables)
            for (const auto& route : table) ++seen[std::string(route.handler)];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    // The 6 are the public handlers: show_dashboard, show_signin_form, authenticate_user,
    // show_signup_form, process_signup and sign_out_user. A new public handler has to raise this
    // number and should get a row among the public cases below.
    EXPECT_EQ(seen.size(), 6u + std::size(kProtected));
}

TEST_F(RouteTable, every_protected_route_redirects_a_visitor_to_signin) {
    for (const auto& c : kProtected) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        // The rows carry inputs that the handlers' readers accept, so a reply other than the
        // redirect cannot be put down to a malformed request.
        auto reply = send(client, c, {});
        // 303 is expected for DELETE, PATCH and POST too: it tells the browser to fetch the
        // sign-in page with GET instead of repeating the method there.
        EXPECT_EQ(reply.status, 303u);
        EXPECT_EQ(reply.header("Location"), "/signin");
    }
}

TEST_F(RouteTable, every_protected_route_reaches_the_handler_named_for_it_when_signed_in) {
    int user = 0;
    for (const auto& c : kProtected) {
        SCOPED_TRACE(c.target);
        // A user of its own: one route deletes its account, another ends its other sessions.
        auto cookie = signed_in_cookie("user-" + std::to_string(++user));
        auto client = this->client();
        auto reply = send(client, c, {{"Cookie", cookie}});
        // The status is printed on failure but not compared. Ids such as j1 or c1 are not stored
        // by this test, so a handler may well answer with an error of its own; being reached is
        // what counts.
        EXPECT_EQ(reply.header(kHandlerHeader), c.handler) << reply.status << " " << reply.body;
    }
}

// Complements the redirect test: a handler that ran and then redirected to /signin itself would
// pass there, but its name in the header fails here.
TEST_F(RouteTable, a_visitor_never_reaches_a_protected_handler) {
    for (const auto& c : kProtected) {
        SCOPED_TRACE(c.target);
        auto client = this->client();
        EXPECT_FALSE(send(client, c, {}).has_header(kHandlerHeader));
    }
}

TEST_F(RouteTable, public_routes_answer_visitors_and_signed_in_users) {
    struct Case {
        // The fields are passed on by position when a request is built below. An empty location or
        // handler means that the header is expected to read as empty, as for the asset, which no
        // named handler serves.
        verb method; const char* target; const char* body; bool signed_in; unsigned status; const char* location;
        const char* handler;
    };
    // The order of rows matters for the credentials: /signin is tried with a and b before /signup
    // creates an account with the same pair, so the sign-in is refused and stays on a 200 page.
    const Case cases[] = {
        {verb::get, "/", nullptr, false, 303, "/signin", "show_dashboard"},
        {verb::get, "/", nullptr, true, 200, "", "show_dashboard"},
        {verb::get, "/signin", nullptr, false, 200, "", "show_signin_form"},
        {verb::get, "/signin", nullptr, true, 303, "/", "show_signin_form"},
        {verb::post, "/signin", "email=a&password=b", false, 200, "", "authenticate_user"},
        {verb::get, "/signup", nullptr, false, 200, "", "show_signup_form"},
        {verb::get, "/signup", nullptr, true, 303, "/", "show_signup_form"},
        {verb::post, "/signup", "email=a&password=b&timezone=UTC", false, 303, "/", "process_signup"},
        {verb::get, "/signout", nullptr, false, 303, "/", "sign_out_user"},
        {verb::get, "/assets/htmx.min.js", nullptr, false, 200, "", ""},
    };
    // One session serves the signed-in rows. The /signout row is sent without the cookie, so it
    // does not end that session for the others.
    auto cookie = signed_in_cookie();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.signed_in ? " signed in" : ""));
        auto client = this->client();
        std::vector<Header> headers;
        if (c.signed_in) headers.push_back({"Cookie", cookie});
        auto reply = send(client, {c.method, c.target, c.body, c.handler}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Location"), c.location);
        EXPECT_EQ(reply.header(kHandlerHeader), c.handler);
    }
}

TEST_F(RouteTable, signing_out_destroys_the_session) {
    auto cookie = signed_in_cookie();
    auto client = this->client();
    auto out = client.get("/signout", {{"Cookie", cookie}});
    EXPECT_EQ(out.status, 303u);
    EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);  // the cookie is removed
    // The cookie has the form name=id, and the part after the first '=' is the key in the session
    // store. The call to value() unwraps the outcome of the load first, so a failed read is not
    // mistaken for a missing session.
    EXPECT_FALSE(run(store().load(cookie.substr(cookie.find('=') + 1))).value());
    // Sends the old cookie once more by hand, as a browser that ignored the removal would; the
    // session must be gone on the server as well.
    EXPECT_EQ(client.get("/account", {{"Cookie", cookie}}).header("Location"), "/signin");
}

TEST_F(RouteTable, static_segments_win_over_parameters) {
    auto cookie = signed_in_cookie();
    auto client = this->client();
    // Each of these would be 405 (or 501 without the refusal) had the parameter route matched.
    EXPECT_EQ(client.get("/jobs/archive", {{"Cookie", cookie}}).status, 200u);
    // An empty form is enough for a 200 here, which also shows that the handler does without
    // entity_type.
    EXPECT_EQ(client.send(verb::post, "/knowledge-entity/suggestions", {{"Cookie", cookie}, {"Content-Type", kFormType}}, "")
                  .status,
              200u);
    // Leaving out message_id on purpose makes the stream's own query reader answer. Its message
    // names the missing field, which the handler for /chat/ followed by an id would have no reason
    // to ask for.
    auto stream = client.get("/chat/response-stream", {{"Cookie", cookie}});
    EXPECT_EQ(stream.status, 400u);
    EXPECT_EQ(stream.body, "Failed to deserialize query string: missing field `message_id`");
    // The static path wins even for a method only the parameter route serves.
    EXPECT_EQ(client.send(verb::delete_, "/jobs/archive", {{"Cookie", cookie}}).status, 405u);
}

TEST_F(RouteTable, unknown_paths_get_the_404_page_never_the_signin_redirect) {
    // No cookie is sent in this test, so a guard placed in front of the fallback would show up as
    // a 303.
    auto client = this->client();
    auto page = client.get("/no/such/page");
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Page Not Found"), std::string::npos);
    // For a request made by htmx the same miss becomes a toast: 204 makes htmx leave the page as
    // it is, and the HX-Trigger header carries the event with the title.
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
    // The path is a protected one and the client is a visitor, yet the answer is 405 and not the
    // redirect: the method is settled before the guard gets to act.
    EXPECT_EQ(client.get("/set-api-key").status, 405u);
}

}  // namespace
}  // namespace html_router::testing
