// The response middleware over the real template engine, on a small router of its own.

#include "html_router/middlewares/response_middleware.hpp"

#include <gtest/gtest.h>

#include "html_router/template_response.hpp"
#include "html_router_templates.hpp"
#include "platform/http/server/handler.hpp"
#include "platform/log/testing.hpp"
#include "test_server.hpp"

namespace html_router::middlewares {
namespace {

namespace http = platform::http;
namespace log = platform::log;
using http::testing::TestClient;
using http::testing::TestServer;
using common::utils::template_engine::TemplateEngine;

// The log target expected both for failed renderings and for errors turned into pages by
// HtmlError.
constexpr std::string_view kTarget = "html_router::middlewares::response_middleware";

// Builds an endpoint that returns the given page with extra headers. The lambda holds copies of
// both arguments, because it runs when requests arrive, after page has returned.
http::Endpoint page(TemplateResponse response, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [response, headers](http::Request&) -> asio::awaitable<http::Response> {
        auto out = into_response(response);
        // The pairs go in one by one in list order, repeats included, so /page can offer
        // HX-Trigger twice.
        for (const auto& [name, value] : headers) out.headers().insert(name, value);
        out.set_status(http::beast_http::status::accepted);  // ignored: pages are 200
        co_return out;
    };
}

// An undefined argument leaves its key out of the map, which differs from a key with an empty
// value. The status in the context is 404 whatever the page kind says, so the two can disagree, as
// they do for /bare-error with 418.
TemplateValue error_context(TemplateValue title, TemplateValue description) {
    platform::jinja::Map map{{"status_code", TemplateValue(std::int64_t{404})}};
    if (!title.is_undefined()) map.insert("title", std::move(title));
    if (!description.is_undefined()) map.insert("description", std::move(description));
    return TemplateValue(std::move(map));
}

// Loads the app's own templates, so names such as errors/error.html resolve to the real pages.
std::shared_ptr<const TemplateEngine> engine() {
    return std::make_shared<const TemplateEngine>(
        common::utils::template_engine::create_template_engine(html_router::templates::files()));
}

// Each route stands for one outcome the middleware has to handle. The engine is a parameter so
// that a test can pass one without templates and make even the error page fail.
http::Router app(std::shared_ptr<const TemplateEngine> templates) {
    http::Router router;
    router.get("/page", page(TemplateResponse::new_template("errors/error.html", error_context("T", "D")),
                             {{"HX-Push", "/pushed"}, {"X-Own", "dropped"}, {"HX-Trigger", "first"}, {"HX-Trigger", "second"}}));
    // The file is named together with a block called "nothing", so this rendering is expected to
    // fail at the block. The next route fails one step earlier, on a template that does not exist.
    router.get("/block", page(TemplateResponse::new_partial("icons/x_icon.html", "nothing", TemplateValue())));
    router.get("/missing", page(TemplateResponse::new_template("no/such.html", TemplateValue())));
    // The handler returns an error instead of a page, so this route also covers the conversion
    // from AppError.
    router.get("/not-found", http::handler([]() -> asio::awaitable<PageResult> {
                   co_return common::AppError::not_found("Conversation not found");
               }));
    // Has no title, and its description is the number 5 instead of a string. Neither can be shown,
    // so the toast falls back to "Error" and "An error occurred."
    router.get("/bare-error", page({{TemplateKind::Error{418}}, error_context(TemplateValue(), std::int64_t{5})}));
    router.get("/signin-redirect", page(TemplateResponse::redirect("/signin")));
    // The byte 0x7f is a control character, which HTTP does not allow in a header value. Here it
    // sits in the redirect path, and in /bad-toast it sits in the title that goes into HX-Trigger.
    router.get("/bad-redirect", page(TemplateResponse::redirect("/a\x7f")));
    router.get("/bad-toast", page(TemplateResponse::error(400, "Bad\x7f", "x")));
    // Builds its response directly and not through into_response, so there is no TemplateResponse
    // for the middleware to find.
    router.get("/stream", [](http::Request&) -> asio::awaitable<http::Response> {
        auto out = http::Response::text(http::beast_http::status::created, "as is");
        out.set_header("X-Own", "kept");
        co_return out;
    });
    router.layer(response_middleware(std::move(templates)));
    return router;
}

// The endpoint sets 202 and three header names. The rendered page answers 200 and keeps the two
// that belong to htmx, and of the two HX-Trigger values the first one wins.
TEST(ResponseMiddleware, renders_full_pages_with_200_and_only_the_htmx_headers) {
    TestServer server(app(engine()));
    TestClient client(server.port());
    auto reply = client.get("/page");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_EQ(reply.header("HX-Push"), "/pushed");
    EXPECT_EQ(reply.header("HX-Trigger"), "first");
    EXPECT_EQ(reply.headers.count("HX-Trigger"), 1u);
    EXPECT_FALSE(reply.has_header("X-Own"));
}

TEST(ResponseMiddleware, answers_failed_renderings_with_the_271_byte_fallback_page) {
    log::testing::CaptureSink sink("error");
    TestServer server(app(engine()));
    TestClient client(server.port());
    for (const char* target : {"/block", "/missing"}) {
        SCOPED_TRACE(target);
        // Sent as htmx on purpose: a failed rendering answers with the full fallback page and not
        // with a toast.
        auto reply = client.get(target, {{"HX-Request", "true"}});
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, kFallbackErrorHtml);
        // Fixes the length as well as the text, so an edit to the constant itself is noticed here.
        EXPECT_EQ(reply.body.size(), 271u);
    }
    auto events = sink.events();
    // Stops the test when an event is missing, since both are read by index. They come in the
    // order of the requests, first the block and then the template.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_TRUE(events[0].message.starts_with("Failed to render block 'icons/x_icon.html/nothing': ")) << events[0].message;
    EXPECT_TRUE(events[1].message.starts_with("Failed to render template 'no/such.html': ")) << events[1].message;
}

TEST(ResponseMiddleware, errors_are_pages_for_browsers_and_toasts_for_htmx) {
    TestServer server(app(engine()));
    TestClient client(server.port());
    auto browser = client.get("/not-found");
    EXPECT_EQ(browser.status, 404u);
    EXPECT_NE(browser.body.find("Page Not Found"), std::string::npos);
    // The text given to the error stays out of the page, which shows a general wording instead.
    EXPECT_EQ(browser.body.find("Conversation not found"), std::string::npos);

    struct Case { const char* target; const char* hx; unsigned status; const char* trigger; };
    // What counts is that the HX-Request header is present, not its value: "true", "false" and an
    // empty value all lead to a 204 with a toast.
    const Case cases[] = {
        {"/not-found", "true", 204,
         R"({"toast":{"title":"Page Not Found","description":"The page you're looking for doesn't exist or was removed.","type":"error"}})"},
        {"/not-found", "false", 204,
         R"({"toast":{"title":"Page Not Found","description":"The page you're looking for doesn't exist or was removed.","type":"error"}})"},
        {"/bare-error", "", 204, R"({"toast":{"title":"Error","description":"An error occurred.","type":"error"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " HX-Request: " + c.hx);
        auto reply = client.get(c.target, {{"HX-Request", c.hx}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("HX-Trigger"), c.trigger);
        EXPECT_EQ(reply.body, "");
    }
}

TEST(ResponseMiddleware, an_error_page_that_cannot_render_keeps_its_status) {
    log::testing::CaptureSink sink("error");
    // An empty span gives an engine without any templates, so the error page itself cannot be
    // found. The fallback body is then sent with the 404 of the original error, not with the 500
    // that a failed ordinary page gets.
    TestServer server(app(std::make_shared<const TemplateEngine>(common::utils::template_engine::create_template_engine(
        std::span<const common::utils::template_engine::TemplateFile>{}))));
    TestClient client(server.port());
    auto reply = client.get("/not-found");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, kFallbackErrorHtml);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_TRUE(sink.events()[0].message.starts_with("Critical: Failed to render 'errors/error.html': "));
}

// A browser follows a 303 by itself. A script request would follow it unseen and htmx would swap
// the target page in, so htmx gets a 200 with HX-Redirect and does the navigation itself.
TEST(ResponseMiddleware, redirects_are_303_for_browsers_and_hx_redirect_for_htmx) {
    TestServer server(app(engine()));
    TestClient client(server.port());
    auto browser = client.get("/signin-redirect");
    EXPECT_EQ(browser.status, 303u);
    EXPECT_EQ(browser.header("Location"), "/signin");
    auto htmx = client.get("/signin-redirect", {{"HX-Request", "true"}});
    EXPECT_EQ(htmx.status, 200u);
    EXPECT_EQ(htmx.header("HX-Redirect"), "/signin");
    EXPECT_EQ(htmx.body, "");
}

TEST(ResponseMiddleware, values_that_cannot_stand_in_a_header_answer_500) {
    TestServer server(app(engine()));
    TestClient client(server.port());
    for (const char* target : {"/bad-redirect", "/bad-toast"}) {
        SCOPED_TRACE(target);
        // The header makes both targets write their value into an htmx header, the path into
        // HX-Redirect and the title into HX-Trigger. The 500 carries plain text instead of the
        // fallback page.
        auto reply = client.get(target, {{"HX-Request", "1"}});
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "failed to parse header value");
    }
}

// Status, body and a header without an HX name all survive, even on an htmx request. On a rendered
// page the status and X-Own would have been replaced or dropped.
TEST(ResponseMiddleware, leaves_responses_without_a_template_response_unchanged) {
    TestServer server(app(engine()));
    TestClient client(server.port());
    auto reply = client.get("/stream", {{"HX-Request", "true"}});
    EXPECT_EQ(reply.status, 201u);
    EXPECT_EQ(reply.body, "as is");
    EXPECT_EQ(reply.header("X-Own"), "kept");
}

// A null logged field means that the error must leave no event. Validation text is passed on to
// the user, while the details of internal failures go to the log and the page just says that
// something went wrong.
TEST(HtmlError, maps_each_failure_to_its_page_and_logs_only_internal_ones) {
    struct Case { HtmlError error; std::int64_t status; const char* title; const char* description; const char* logged; };
    const Case cases[] = {
        {common::AppError::not_found("x"), 404, "Page Not Found", "The page you're looking for doesn't exist or was removed.", nullptr},
        {common::AppError::validation("Title is empty"), 400, "Bad Request", "Title is empty", nullptr},
        {common::AppError::auth("nope"), 401, "Unauthorized", "You need to be logged in to access this page.", nullptr},
        {common::AppError(platform::surreal::Error::connection("gone")), 500, "Internal Server Error",
         "Something went wrong on our end.", "Internal error: Database("},
        {HtmlError::template_error("bad block"), 500, "Internal Server Error", "Something went wrong on our end.",
         "Template error: bad block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new sink for each case keeps events of earlier cases out of the count.
        log::testing::CaptureSink sink("error");
        auto page = c.error.to_template_response();
        // Guards the std::get below, which would throw on another page kind.
        ASSERT_TRUE(std::holds_alternative<TemplateKind::Error>(page.template_kind.kind));
        EXPECT_EQ(std::get<TemplateKind::Error>(page.template_kind.kind).status, c.status);
        // The status is held twice, in the page kind and in the template's context, and both must
        // agree.
        EXPECT_EQ(page.context.get_attr("status_code").as_int(), c.status);
        EXPECT_EQ(page.context.get_attr("title").as_string(), c.title);
        EXPECT_EQ(page.context.get_attr("description").as_string(), c.description);
        auto events = sink.events();
        if (!c.logged) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].target, kTarget);
            EXPECT_TRUE(events[0].message.starts_with(c.logged)) << events[0].message;
        }
    }
}

TEST(TemplateResponse, travels_in_an_empty_200_response) {
    auto response = into_response(TemplateResponse::redirect("/signin"));
    EXPECT_EQ(response.status(), http::beast_http::status::ok);
    // The fallback "x" tells a missing body from an empty one: without a fixed body the comparison
    // would be "x" against "" and fail.
    EXPECT_EQ(response.fixed_body().value_or("x"), "");
    // The page rides in the response's extensions, where the middleware can pick it up. The lookup
    // gives a pointer, so it is checked before use.
    auto* carried = response.extensions().get<TemplateResponse>();
    ASSERT_TRUE(carried);
    EXPECT_EQ(std::get<TemplateKind::Redirect>(carried->template_kind.kind).path, "/signin");
}

}  // namespace
}  // namespace html_router::middlewares
