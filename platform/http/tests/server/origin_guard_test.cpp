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

    struct Case { verb method; const char* host; const char* origin; const char* referer; unsigned status; };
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
        const char* target = c.method == verb::delete_ ? "/chat/1" : "/signin";
        auto reply = client.send(c.method, target, headers, c.method == verb::post ? "a=b" : "");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "Cross-origin request refused");
        }
    }
}

}  // namespace
}  // namespace platform::http::testing
