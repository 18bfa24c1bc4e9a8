/*
 * Runs `same_origin_only` as a layer in front of simple routes and checks which requests it lets
 * through. The guard compares the host and port in Origin, or in Referer when there is no Origin,
 * with the host the request was sent to, and answers 403 when they differ. The first test varies
 * method, Host, Origin and Referer; the second keeps Host at a proxy's upstream address and varies
 * the forwarding headers that can replace it.
 */
#include <gtest/gtest.h>

#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using beast_http::verb;

TEST(SameOriginOnly, refuses_state_changes_from_other_origins) {
    Router app;
    app.post("/signin", answer("posted"));
    app.get("/signin", answer("form"));
    app.del("/chat/{id}", answer("deleted"));
    app.layer(same_origin_only());
    TestServer server(std::move(app));

    // A null origin or referer means that header is left out of the request.
    struct Case { verb method; const char* host; const char* origin; const char* referer; unsigned status; };
    // The scheme is not compared, so http and https both match a Host without a port. Letter case
    // of the host is ignored, but a subdomain or another port is a different origin, and so is the
    // literal word null. With neither header the request passes. GET and HEAD pass even with a
    // foreign origin, since the guard covers only state changes.
    const Case cases[] = {
        {verb::post, "velka.example", nullptr, nullptr, 200},
        {verb::post, "velka.example", "https://velka.example", nullptr, 200},
        {verb::post, "velka.example", "http://VELKA.example", nullptr, 200},
        {verb::post, "velka.example:8080", "http://velka.example:8080", nullptr, 200},
        {verb::post, "velka.example", "https://evil.example", nullptr, 403},
        {verb::post, "velka.example", "https://sub.velka.example", nullptr, 403},
        {verb::post, "velka.example:8080", "http://velka.example:9090", nullptr, 403},
        {verb::post, "velka.example:8080", "http://velka.example", nullptr, 403},
        {verb::post, "velka.example", "null", nullptr, 403},
        {verb::post, "velka.example", nullptr, "https://velka.example/signin?x=1", 200},
        {verb::post, "velka.example", nullptr, "https://evil.example/page", 403},
        // Origin decides when both are there.
        {verb::post, "velka.example", "https://velka.example", "https://evil.example/", 200},
        {verb::delete_, "velka.example", "https://evil.example", nullptr, 403},
        {verb::get, "velka.example", "https://evil.example", nullptr, 200},
        {verb::head, "velka.example", "https://evil.example", nullptr, 200},
        {verb::post, "[::1]:3000", "http://[::1]:3000", nullptr, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " " + (c.referer ? c.referer : "-") + " " + c.host);
        TestClient client(server.port());
        std::vector<Header> headers{{"Host", c.host}};
        if (c.origin) headers.push_back({"Origin", c.origin});
        if (c.referer) headers.push_back({"Referer", c.referer});
        // DELETE is registered only on the chat route, so an allowed method never fails here
        // merely for lack of a route.
        const char* target = c.method == verb::delete_ ? "/chat/1" : "/signin";
        auto reply = client.send(c.method, target, headers, c.method == verb::post ? "a=b" : "");
        EXPECT_EQ(reply.status, c.status);
        // The text shows that the 403 came from the guard.
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "Cross-origin request refused");
        }
    }
}

// Behind a reverse proxy that rewrites Host to its upstream address, the forwarded host is the
// request's own; a foreign origin stays refused either way.
TEST(SameOriginOnly, takes_the_forwarded_host_for_the_requests_own) {
    Router app;
    app.post("/signin", answer("posted"));
    app.layer(same_origin_only());
    TestServer server(std::move(app));

    struct Case { const char* forwarded_header; const char* forwarded; const char* origin; unsigned status; };
    // In a list the first element counts: the client's host followed by the upstream address is
    // accepted, but a foreign host in front is not outvoted by a matching second one. When the
    // first element names no host, later elements are not consulted and Host decides. Quoted
    // values are unescaped, so a backslash before the dot changes nothing. The paired cases send
    // one header with two origins, to show both which host was picked and which was not.
    const Case cases[] = {
        {nullptr, nullptr, "https://velka.example", 403},
        {"X-Forwarded-Host", "velka.example", "https://velka.example", 200},
        {"X-Forwarded-Host", "velka.example, 127.0.0.1:3000", "https://velka.example", 200},
        {"X-Forwarded-Host", "velka.example:8443", "https://velka.example:8443", 200},
        {"X-Forwarded-Host", "velka.example", "https://evil.example", 403},
        {"X-Forwarded-Host", "evil.example, velka.example", "https://velka.example", 403},
        {"Forwarded", "for=192.0.2.1;host=velka.example;proto=https", "https://velka.example", 200},
        {"Forwarded", "for=192.0.2.1;Host=\"velka.example:8443\"", "https://velka.example:8443", 200},
        {"Forwarded", "host=velka.example, host=127.0.0.1:3000", "https://velka.example", 200},
        {"Forwarded", "for=192.0.2.1;host=velka.example", "https://evil.example", 403},
        {"Forwarded", "for=192.0.2.1", "https://velka.example", 403},
        // Inside a quoted value neither ";" nor "," separates anything, and \" is a quote.
        {"Forwarded", "for=\"_a;host=evil.example;\";host=velka.example", "https://velka.example", 200},
        {"Forwarded", "for=\"_a;host=evil.example;\";host=velka.example", "https://evil.example", 403},
        {"Forwarded", "for=\"_a,host=evil.example\";host=velka.example", "https://velka.example", 200},
        {"Forwarded", "for=\"_a,host=evil.example\";host=velka.example", "https://evil.example", 403},
        {"Forwarded", "for=\"_a\\\";host=evil.example\";host=velka.example", "https://velka.example", 200},
        {"Forwarded", "for=\"_a\\\";host=evil.example\";host=velka.example", "https://evil.example", 403},
        {"Forwarded", "for=\"[2001:db8::1]:4711\";host=\"velka\\.example\";proto=https", "https://velka.example", 200},
        {"Forwarded", "for=\"x,y\", host=evil.example", "https://evil.example", 403},
        // An unreadable element says nothing, so the proxy's own Host stands.
        {"Forwarded", "host=\"velka.example", "https://velka.example", 403},
        {"Forwarded", "for=\"_a\"junk;host=velka.example", "https://velka.example", 403},
        {"Forwarded", "host=\"velka.example", "http://127.0.0.1:3000", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.forwarded ? c.forwarded : "-") + " " + c.origin);
        TestClient client(server.port());
        // Host is the upstream address in each case, so a public origin can pass only through a
        // forwarding header. The last case sends that upstream address as its origin and passes,
        // which proves the fallback to Host after an unreadable header.
        std::vector<Header> headers{{"Host", "127.0.0.1:3000"}, {"Origin", c.origin}};
        if (c.forwarded_header) headers.push_back({c.forwarded_header, c.forwarded});
        auto reply = client.send(verb::post, "/signin", headers, "a=b");
        EXPECT_EQ(reply.status, c.status);
    }
}

}  // namespace
}  // namespace platform::http::testing
