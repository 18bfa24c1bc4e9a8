/*
 * Each test builds a Router, moves it into a TestServer and checks over a real socket what a
 * TestClient gets back; the two about route lists and duplicate routes query the Router directly.
 * They pin down which route wins, what 404 and 405 answers look like, how nesting and merging
 * combine routers, and in which order layers run. Routes and layers are registered before the
 * move, since the server owns the router afterwards. Where the order of layers matters, handlers
 * and layers write to a shared Trace, which the test empties after each request.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using beast_http::verb;

// Shows what the router matched: each parameter as name=raw text, still percent-encoded, then the
// tail caught by a {*path} segment. For /files/a/b.css under /files/{*path} the answer is "params
// rest=a/b.css", so the tail is not listed as a parameter.
Endpoint echo_params() {
    return [](Request& request) -> asio::awaitable<Response> {
        std::string text = "params";
        for (const auto& param : request.path_params()) text += " " + param.name + "=" + param.raw;
        if (!request.rest_path().empty()) text += " rest=" + std::string(request.rest_path());
        co_return Response::text(beast_http::status::ok, text);
    };
}

// The parameter routes are registered before the static ones they compete with, so a router that
// took the first match would answer "conversation" for /chat/sidebar and fail here.
TEST(Router, static_segments_win_over_parameters) {
    Router router;
    router.get("/chat/{id}", answer("conversation"));
    router.get("/chat/sidebar", answer("sidebar"));
    router.get("/chat/{id}/title", answer("title"));
    router.get("/content/{id}/read", answer("read"));
    router.get("/content/recent", answer("recent"));
    router.get("/files/{*path}", echo_params());
    router.get("/files/special", answer("special"));
    TestServer server(std::move(router));
    TestClient client(server.port());

    struct Case { const char* target; unsigned status; const char* body; };
    // /chat/sidebar/title is the telling case: the static segment "sidebar" fits first but has no
    // route for "title" below it, so matching must go back and take {id}=sidebar. /chat/ gives 404
    // because a parameter does not match an empty segment, and the query in /chat/abc?x=1 plays no
    // part in matching.
    const Case cases[] = {
        {"/chat/sidebar", 200, "sidebar"},
        {"/chat/abc", 200, "conversation"},
        {"/chat/abc/title", 200, "title"},
        {"/chat/sidebar/title", 200, "title"},
        {"/content/recent", 200, "recent"},
        {"/content/recent/read", 200, "read"},
        {"/files/special", 200, "special"},
        {"/files/a/b.css", 200, "params rest=a/b.css"},
        {"/chat/", 404, ""},
        {"/chat", 404, ""},
        {"/nowhere", 404, ""},
        {"/chat/abc?x=1", 200, "conversation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Decoding is the job of the Path extractor, not of the router: the same a%20b arrives as "a b"
// through Path<std::string> and unchanged through path_params().
TEST(Router, hands_path_parameters_over_as_sent_and_path_decodes_them) {
    Router router;
    router.get("/item/{id}", handler([](Path<std::string> id) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, "id=" + *id);
    }));
    router.get("/raw/{id}", echo_params());
    TestServer server(std::move(router));
    TestClient client(server.port());

    EXPECT_EQ(client.get("/item/a%20b").body, "id=a b");
    EXPECT_EQ(client.get("/raw/a%20b").body, "params id=a%20b");
    // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8. The extractor then answers
    // 400 itself and the handler does not run, so the message has to name the parameter.
    auto bad = client.get("/item/%FF");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "Invalid URL: path parameter `id` is not valid UTF-8");
}

// A path that exists under another method gives 405 and an Allow header, while an unknown path
// gives 404 without one. A GET route also serves HEAD, which is why HEAD appears in Allow though
// no test route registers it.
TEST(Router, answers_405_with_allow_for_a_known_path_and_head_like_get) {
    Router router;
    router.get("/", answer("dashboard"));
    router.post("/signin", answer("signed in"));
    router.get("/signin", answer("form"));
    router.patch("/chat/{id}/title", answer("patched"));
    TestServer server(std::move(router));
    TestClient client(server.port());

    struct Case { verb method; const char* target; unsigned status; const char* allow; };
    // Allow follows the order of registration, with HEAD right after GET: /signin got its POST
    // route first, hence "POST, GET, HEAD". The comparison is on the exact text, so swapping the
    // two registrations above changes the expected value.
    const Case cases[] = {
        {verb::post, "/", 405, "GET, HEAD"},
        {verb::delete_, "/signin", 405, "POST, GET, HEAD"},
        {verb::get, "/chat/1/title", 405, "PATCH"},
        {verb::put, "/missing", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.send(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Allow"), c.allow);
        EXPECT_TRUE(reply.body.empty());
    }

    // The HEAD answer carries the headers of the GET answer: length 4 is that of "form", the GET
    // body, although no body bytes follow. Had the server sent them anyway, they would be read as
    // the start of the next reply.
    auto head = client.send(verb::head, "/signin");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), "4");
    EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(head.body.empty());
    // The connection is still in step: the next answer is the right one.
    EXPECT_EQ(client.get("/signin").body, "form");
}

// Nesting puts a prefix before the patterns of a router, merging takes them over as they are. Two
// merged routers may share a path as long as their methods differ, as the GET and POST on /signin
// do.
TEST(Router, nests_under_a_prefix_and_merges_routers) {
    Router api;
    api.get("/", answer("api root"));
    api.get("/ready", answer("ready"));
    Router pages;
    pages.get("/signin", answer("signin form"));
    Router more;
    more.post("/signin", answer("signin post"));
    more.get("/knowledge", answer("knowledge"));

    Router app;
    app.nest("/api/v1", std::move(api));
    app.merge(std::move(pages));
    app.merge(std::move(more));
    TestServer server(std::move(app));
    TestClient client(server.port());

    // The nested "/" becomes the prefix itself, /api/v1, without a trailing slash.
    EXPECT_EQ(client.get("/api/v1").body, "api root");
    EXPECT_EQ(client.get("/api/v1/ready").body, "ready");
    // Nested routes are reachable only under their prefix; the bare /ready must not leak into the
    // outer router.
    EXPECT_EQ(client.get("/ready").status, 404u);
    EXPECT_EQ(client.get("/signin").body, "signin form");
    EXPECT_EQ(client.send(verb::post, "/signin").body, "signin post");
    EXPECT_EQ(client.get("/knowledge").body, "knowledge");
}

// The list comes straight from the Router, without a server. It must give the full patterns, with
// the prefix of nested routers already joined on.
TEST(Router, lists_every_method_and_pattern_it_serves_nested_prefixes_included) {
    Router api;
    api.get("/", answer("api root"));
    api.post("/ingress", answer("ingress"));
    Router pages;
    pages.get("/chat/{id}", answer("chat"));
    pages.del("/chat/{id}", answer("delete"));
    // A layer that only passes the request on; wrapping the endpoints must not change or hide the
    // entries in the list.
    pages.layer([](Request& request, const Endpoint& next) { return next(request); });

    Router app;
    app.merge(std::move(pages));
    app.nest_service("/assets", answer("asset"));
    app.nest("/api/v1", std::move(api));

    using Listed = Router::RegisteredRoute;
    // Entries come in the order in which the parts were added to app, and inside a part in its own
    // order. The nested service has no method, since it takes them all, and is listed once with a
    // catch-all pattern.
    const std::vector<Listed> expected{{verb::get, "/chat/{id}"},
                                       {verb::delete_, "/chat/{id}"},
                                       {std::nullopt, "/assets/{*rest}"},
                                       {verb::get, "/api/v1"},
                                       {verb::post, "/api/v1/ingress"}};
    EXPECT_EQ(app.registered_routes(), expected);
    EXPECT_TRUE(Router().registered_routes().empty());
}

// A route is identified by method and pattern together: a second GET /x throws during the merge,
// before any server runs, while a POST /x beside a GET /x is accepted.
TEST(Router, refuses_a_route_defined_twice) {
    Router one;
    one.get("/x", answer("1"));
    Router two;
    two.get("/x", answer("2"));
    EXPECT_THROW(one.merge(std::move(two)), std::logic_error);
    Router three;
    three.post("/x", answer("3"));
    Router four;
    four.get("/x", answer("4"));
    EXPECT_NO_THROW(four.merge(std::move(three)));
}

// Each layer writes its name into a shared trace on the way in and out.
struct Trace {
    // Guards steps, because layers and handlers add to it on the server's threads while the test
    // takes from it on its own.
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    // Hands over the steps and leaves the list empty in one locked step, so the next request
    // starts with a clean trace.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(steps, {});
    }
};

// Builds a layer that records when control passes through it. The "out" step is written before the
// response is returned to the next layer outwards, so once the client has its reply the trace for
// that request is complete and can be compared without waiting.
Middleware traced(std::shared_ptr<Trace> trace, std::string name) {
    return [trace, name](Request& request, const Endpoint& next) -> asio::awaitable<Response> {
        trace->add(name + " in");
        Response response = co_await next(request);
        trace->add(name + " out");
        co_return response;
    };
}

// The layer added last sees the request first and the response last. Layers also wrap the router's
// own 404 and 405 answers, whereas a route layer runs only when both path and method matched.
TEST(Router, runs_layers_last_added_outermost_and_route_layers_only_on_matched_routes) {
    auto trace = std::make_shared<Trace>();
    Router protected_part;
    protected_part.get("/knowledge", [trace](Request&) -> asio::awaitable<Response> {
        trace->add("handler");
        co_return Response::text(beast_http::status::ok, "knowledge");
    });
    // Added before the merge, so the guard stays with the routes of protected_part; the "/" route
    // of app runs without it, as the second case shows.
    protected_part.route_layer(traced(trace, "guard"));
    Router app;
    app.get("/", [trace](Request&) -> asio::awaitable<Response> {
        trace->add("handler");
        co_return Response::text(beast_http::status::ok, "dashboard");
    });
    app.merge(std::move(protected_part));
    // These follow the merge and therefore also cover the merged /knowledge route. Added as
    // analytics, render, session, they run on the way in as session, render, analytics.
    app.layer(traced(trace, "analytics"));
    app.layer(traced(trace, "render"));
    app.layer(traced(trace, "session"));
    TestServer server(std::move(app));
    TestClient client(server.port());

    using Steps = std::vector<std::string>;
    struct Case { verb method; const char* target; unsigned status; Steps steps; };
    // POST /knowledge has a known path but the wrong method: the three app layers run, yet neither
    // "guard" nor "handler" appears.
    const Case cases[] = {
        {verb::get, "/knowledge", 200,
         {"session in", "render in", "analytics in", "guard in", "handler", "guard out", "analytics out", "render out",
          "session out"}},
        {verb::get, "/", 200,
         {"session in", "render in", "analytics in", "handler", "analytics out", "render out", "session out"}},
        {verb::get, "/missing", 404,
         {"session in", "render in", "analytics in", "analytics out", "render out", "session out"}},
        {verb::post, "/knowledge", 405,
         {"session in", "render in", "analytics in", "analytics out", "render out", "session out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(client.send(c.method, c.target).status, c.status);
        EXPECT_EQ(trace->take(), c.steps);
    }
}

// A layer covers what the router holds when the layer is added. A router nested later keeps its
// own layers and its own 405 answers, but a path that matches none of its routes falls through to
// the outer router's 404.
TEST(Router, a_router_nested_after_the_layers_answers_its_own_405_without_them) {
    auto trace = std::make_shared<Trace>();
    Router api;
    api.get("/live", answer("ok"));
    api.layer(traced(trace, "api"));
    Router web;
    web.get("/", answer("page"));
    web.layer(traced(trace, "session"));
    // Must stay after web.layer(): nested earlier, the api routes would be wrapped by "session" as
    // well and the first two cases would show its steps.
    web.nest("/api/v1", std::move(api));
    TestServer server(std::move(web));
    TestClient client(server.port());

    using Steps = std::vector<std::string>;
    struct Case { verb method; const char* target; unsigned status; Steps steps; };
    // /api/v1/live with POST is answered inside the api router, so just "api" is traced.
    // /api/v1/missing matches nothing there and is answered by web, so just "session" is traced,
    // despite the prefix.
    const Case cases[] = {
        {verb::get, "/api/v1/live", 200, {"api in", "api out"}},
        {verb::post, "/api/v1/live", 405, {"api in", "api out"}},
        {verb::get, "/api/v1/missing", 404, {"session in", "session out"}},
        {verb::post, "/", 405, {"session in", "session out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.send(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(trace->take(), c.steps);
        if (c.status == 405) EXPECT_FALSE(reply.header("Allow").empty());
    }
}

// Typed values travel both ways: an outer layer puts SignedIn on the request for the handler, and
// the handler puts Rendered on the response for a layer to turn into the body.
TEST(Router, layers_see_typed_extensions_set_by_outer_layers_and_handlers) {
    struct SignedIn { std::string email; };
    struct Rendered { std::string note; };
    Router app;
    app.get("/me", handler([](Extension<SignedIn> user) -> asio::awaitable<Response> {
        Response response = Response::text(beast_http::status::ok, "");
        response.extensions().insert(Rendered{"hello " + user->email});
        co_return response;
    }));
    // Works on the way out: it waits for the handler's response, takes Rendered out of it and
    // replaces the empty body. A response without Rendered passes unchanged.
    app.layer([](Request& request, const Endpoint& next) -> asio::awaitable<Response> {
        Response response = co_await next(request);
        if (auto rendered = response.extensions().remove<Rendered>())
            response.set_body(std::move(rendered->note));
        co_return response;
    });
    // Works on the way in, so the value has to be inserted before next is called. It needs no
    // coroutine of its own and simply returns the awaitable of the inner endpoint.
    app.layer([](Request& request, const Endpoint& next) {
        request.extensions().insert(SignedIn{"a@example.com"});
        return next(request);
    });
    TestServer server(std::move(app));
    TestClient client(server.port());
    EXPECT_EQ(client.get("/me").body, "hello a@example.com");
}

// An HTTP/1.1 connection stays open across requests until one asks for close; an HTTP/1.0 request
// without a keep-alive header ends it after a single answer.
TEST(Router, keeps_connections_alive_and_closes_when_asked) {
    Router app;
    app.get("/", answer("hi"));
    TestServer server(std::move(app));

    TestClient client(server.port());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.get("/");
        EXPECT_EQ(reply.body, "hi");
        EXPECT_TRUE(reply.keep_alive);
    }
    // The server must both announce the end in its answer and really close the socket, so the two
    // are checked separately.
    auto last = client.get("/", {{"Connection", "close"}});
    EXPECT_FALSE(last.keep_alive);
    EXPECT_TRUE(client.closed_by_server());

    // Version 10 stands for HTTP/1.0 in Beast's numbering, as 11 does for HTTP/1.1.
    TestClient old(server.port());
    auto reply = old.send(verb::get, "/", {}, {}, 10);
    EXPECT_EQ(reply.body, "hi");
    EXPECT_TRUE(old.closed_by_server());
}

TEST(Router, answers_400_to_a_head_that_does_not_parse) {
    Router app;
    app.get("/", answer("hi"));
    TestServer server(std::move(app));
    TestClient client(server.port());
    // Written to the socket by hand, because the client's own write() builds well-formed requests.
    // The second line has no colon and so is not a header field, but the server still has to
    // answer rather than just drop the connection.
    asio::write(client.socket(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nBad Header\r\n\r\n")));
    auto reply = client.read();
    EXPECT_EQ(reply.status, 400u);
}

// State is looked up by type. A handler that asks for a type nobody bound gets a 500 answer, and
// the server keeps running.
TEST(Router, binds_state_for_handlers) {
    struct Web { std::string name; };
    Router app;
    app.get("/", handler([](State<Web> state) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, state->name);
    }));
    app.get("/unbound", handler([](State<int>) -> asio::awaitable<Response> { co_return Response(); }));
    // Comes after the routes and still reaches them, so binding does not have to precede
    // registration.
    app.with_state(std::make_shared<const Web>(Web{"velka"}));
    TestServer server(std::move(app));
    TestClient client(server.port());
    EXPECT_EQ(client.get("/").body, "velka");
    EXPECT_EQ(client.get("/unbound").status, 500u);
}

}  // namespace
}  // namespace platform::http::testing
