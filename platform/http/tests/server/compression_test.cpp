/*
 * Checks how a response coding is chosen from Accept-Encoding, and then how the compression layer
 * treats real responses. One router offers bodies that differ in size, content type and existing
 * headers, and the tests fetch them over a connection with chosen Accept-Encoding values. Bodies
 * that come back encoded are undone with decompress and compared with the original, so a wrong
 * label, a second compression or lost bytes would show. The routes are built anew for each server,
 * while the page text is shared.
 */
#include <gtest/gtest.h>

#include "decompress.hpp"
#include "test_server.hpp"

namespace platform::http::testing {
namespace {

// The highest q wins: "br;q=0.2, gzip;q=0.8, zstd;q=0.5" gives gzip. A q of zero rules a coding
// out even where "*" would admit it, so "*;q=0.5, br;q=0, zstd;q=0" passes over br and zstd and
// lands on gzip. An entry with an unreadable q is ignored, as "gzip;q=bad, deflate" shows.
TEST(AcceptEncoding, chooses_by_q_value_with_ties_to_br_zstd_gzip_deflate) {
    struct Case { const char* header; const char* chosen; };
    const Case cases[] = {
        {"gzip", "gzip"},
        {"gzip, deflate, br, zstd", "br"},
        {"gzip, deflate", "gzip"},
        {"deflate", "deflate"},
        {"zstd;q=0.9, gzip", "gzip"},
        {"br;q=0.2, gzip;q=0.8, zstd;q=0.5", "gzip"},
        {"GZIP", "gzip"},
        {"x-gzip", "gzip"},
        {"identity", "identity"},
        {"", "identity"},
        {"*", "br"},
        {"*;q=0.5, br;q=0, zstd;q=0", "gzip"},
        {"gzip;q=0", "identity"},
        {"gzip;q=0.000", "identity"},
        {"gzip;q=1.0, br;q=0.999", "gzip"},
        {"gzip;q=bad, deflate", "deflate"},
        {"compress, sdch", "identity"},
        {" gzip ; q=0.5 ,deflate;q=0.4", "gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto coding = negotiate_coding(c.header);
        // An empty result means no coding was chosen, which the table writes as "identity".
        EXPECT_EQ(coding ? coding_name(*coding) : "identity", c.chosen);
    }
}

// Thirty near-identical paragraphs compress well, so the check that the encoded body is smaller
// holds for each coding.
const std::string kPage = [] {
    std::string page = "<!doctype html><html><body>";
    for (int i = 0; i < 30; ++i) page += "<p class=\"nb-card\">Paragraph " + std::to_string(i) + "</p>";
    return page + "</body></html>";
}();

// Makes a handler that returns the same response on each call. The arguments are captured by value
// because the handler runs long after this function has returned. The captures live in the closure
// and not in the coroutine, so the closure must outlive a running call.
Endpoint typed(std::string content_type, std::string body, beast_http::status status = beast_http::status::ok) {
    return [content_type, body, status](Request&) -> asio::awaitable<Response> {
        co_return Response(status, content_type, body);
    };
}

Router compressed_routes() {
    Router app;
    app.get("/page", typed("text/html; charset=utf-8", kPage));
    // 31 and 32 bytes sit on either side of the smallest size that gets compressed.
    app.get("/tiny", typed("text/html; charset=utf-8", std::string(31, 'a')));
    app.get("/just-enough", typed("text/html; charset=utf-8", std::string(32, 'a')));
    app.get("/photo", typed("image/png", kPage));
    app.get("/drawing", typed("image/svg+xml", kPage));
    app.get("/grpc", typed("application/grpc", kPage));
    app.get("/stream-like", typed("text/event-stream", kPage));
    // Sends a body with no content type set; the table below expects it to be compressed all the
    // same.
    app.get("/missing-type", [](Request&) -> asio::awaitable<Response> {
        Response response;
        response.set_body(kPage);
        co_return response;
    });
    app.get("/precompressed", [](Request&) -> asio::awaitable<Response> {
        // This body is gzip already and says so. Compressing it again would leave gzip data after
        // one decoding, and the size check would fail.
        Response response(beast_http::status::ok, "text/javascript", *compress(Coding::Gzip, kPage));
        response.set_header(beast_http::field::content_encoding, "gzip");
        co_return response;
    });
    // The three font routes send the same page text, so the content type alone decides: the two
    // WOFF types, whose formats are compressed in themselves, are left alone, and TrueType is
    // compressed.
    app.get("/font", [](Request&) -> asio::awaitable<Response> {
        co_return Response(beast_http::status::ok, "font/woff2", std::string(kPage));
    });
    app.get("/old-font", [](Request&) -> asio::awaitable<Response> {
        co_return Response(beast_http::status::ok, "application/font-woff", std::string(kPage));
    });
    app.get("/truetype", [](Request&) -> asio::awaitable<Response> {
        co_return Response(beast_http::status::ok, "font/ttf", std::string(kPage));
    });
    app.get("/varies", [](Request&) -> asio::awaitable<Response> {
        Response response(beast_http::status::ok, "text/html", std::string(kPage));
        response.set_header(beast_http::field::vary, "Accept-Encoding");
        co_return response;
    });
    app.get("/varies-on-cookie", [](Request&) -> asio::awaitable<Response> {
        Response response(beast_http::status::ok, "text/html", std::string(kPage));
        response.set_header(beast_http::field::vary, "cookie");
        co_return response;
    });
    app.layer(compression());
    return app;
}

TEST(Compression, compresses_with_each_coding_and_the_body_survives) {
    TestServer server(compressed_routes());
    TestClient client(server.port());
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        auto reply = client.get("/page", {{"Accept-Encoding", coding}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Encoding"), coding);
        EXPECT_EQ(reply.header("Vary"), "accept-encoding");
        // A smaller body shows that compression took place, and the exact match after decoding
        // shows that nothing was lost.
        EXPECT_LT(reply.body.size(), kPage.size());
        EXPECT_EQ(decompress(coding, reply.body), kPage);
    }
    // With no Accept-Encoding in the request, the page must come back as it was.
    auto plain = client.get("/page");
    EXPECT_FALSE(plain.has_header("Content-Encoding"));
    EXPECT_EQ(plain.body, kPage);
}

TEST(Compression, leaves_small_images_grpc_streams_and_precompressed_bodies_alone) {
    TestServer server(compressed_routes());
    TestClient client(server.port());
    // An empty encoding stands for no Content-Encoding header, and size is the length after
    // decoding, not the length on the wire.
    struct Case { const char* target; const char* encoding; std::size_t size; };
    const Case cases[] = {
        {"/tiny", "", 31},
        {"/just-enough", "gzip", 32},
        {"/photo", "", kPage.size()},
        {"/drawing", "gzip", kPage.size()},
        {"/grpc", "", kPage.size()},
        {"/stream-like", "", kPage.size()},
        {"/missing-type", "gzip", kPage.size()},
        {"/precompressed", "gzip", kPage.size()},
        {"/font", "", kPage.size()},
        {"/old-font", "", kPage.size()},
        {"/truetype", "gzip", kPage.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.get(c.target, {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Encoding"), c.encoding);
        std::string body = *c.encoding ? decompress(c.encoding, reply.body) : reply.body;
        EXPECT_EQ(body.size(), c.size);
    }
}

// The comparison ignores case: "/varies" already names Accept-Encoding, so its line stays as
// written and no second one is added. "/varies-on-cookie" names something else, so it keeps its
// line and gains another after it.
TEST(Compression, adds_accept_encoding_to_vary_only_when_it_is_not_named) {
    TestServer server(compressed_routes());
    TestClient client(server.port());
    struct Case { const char* target; std::vector<std::string> vary; };
    const Case cases[] = {
        {"/page", {"accept-encoding"}},
        {"/varies", {"Accept-Encoding"}},
        {"/varies-on-cookie", {"cookie", "accept-encoding"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.get(c.target, {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
        std::vector<std::string> vary;
        // Vary may come as several field lines, so all of them are gathered in order; reading a
        // single value could miss a duplicate.
        auto [first, last] = reply.headers.equal_range(beast_http::field::vary);
        for (auto it = first; it != last; ++it) vary.emplace_back(it->value());
        EXPECT_EQ(vary, c.vary);
    }
}

TEST(Compression, compresses_the_answers_for_head_like_get) {
    TestServer server(compressed_routes());
    TestClient client(server.port());
    auto get = client.get("/page", {{"Accept-Encoding", "br"}});
    auto head = client.send(beast_http::verb::head, "/page", {{"Accept-Encoding", "br"}});
    EXPECT_EQ(head.header("Content-Encoding"), "br");
    // The length announced for HEAD must be that of the compressed body a GET would send, not the
    // length of the plain page.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace platform::http::testing
