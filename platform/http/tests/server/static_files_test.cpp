/*
 * The tests serve a table of embedded files under /assets, with a compression layer around the
 * whole router, and compare the replies with the bytes in that table. They cover which paths lead
 * to a file, revalidation by ETag, the choice between stored compressed variants and compression
 * on the fly, and the content type by extension. asset_routes() builds the same router for each
 * test that needs a server, and embedded() supplies the expected bytes.
 */
#include <gtest/gtest.h>

#include "decompress.hpp"
#include "platform_http_test_assets.hpp"
#include "test_server.hpp"

namespace platform::http::testing {
namespace {

// Gives an empty string for a path that is not in the table.
std::string embedded(std::string_view path) {
    auto* file = assets::find(path);
    return file ? std::string(file->bytes) : std::string();
}

// The compression layer is added last so that it covers both the file service and "/". It also
// sees files that are already sent as a compressed variant and must leave those alone.
Router asset_routes() {
    Router app;
    app.nest_service("/assets", StaticFiles(assets::files()).endpoint());
    app.get("/", answer("home"));
    app.layer(compression());
    return app;
}

TEST(StaticFiles, serves_embedded_files_with_their_content_types) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    struct Case { const char* target; unsigned status; const char* type; const char* file; };
    // Paths are percent-decoded before the lookup: %66ace.woff2 finds face.woff2. Dot segments are
    // refused, plain or encoded, even where docs/../index.html would lead to an existing file. An
    // encoded NUL does not cut the name short, and /assetsx shows that the prefix matches whole
    // segments. An empty path or one ending in a slash gets that folder's index.html.
    const Case cases[] = {
        {"/assets/index.html", 200, "text/html", "index.html"},
        {"/assets/", 200, "text/html", "index.html"},
        {"/assets", 200, "text/html", "index.html"},
        {"/assets/docs/", 200, "text/html", "docs/index.html"},
        {"/assets/notes.txt", 200, "text/plain", "notes.txt"},
        {"/assets/logo.png", 200, "image/png", "logo.png"},
        {"/assets/fonts/face.woff2", 200, "font/woff2", "fonts/face.woff2"},
        {"/assets/fonts/%66ace.woff2", 200, "font/woff2", "fonts/face.woff2"},
        {"/assets/app.js", 200, "text/javascript", "app.js"},
        {"/assets/missing.css", 404, "", nullptr},
        {"/assets/fonts", 404, "", nullptr},
        {"/assets/docs/../index.html", 404, "", nullptr},
        {"/assets/%2E%2E/index.html", 404, "", nullptr},
        {"/assets/docs/%2e%2e/index.html", 404, "", nullptr},
        {"/assets/..", 404, "", nullptr},
        {"/assets/index.html%00", 404, "", nullptr},
        {"/assets/notes.txt%00.png", 404, "", nullptr},
        {"/assetsx/index.html", 404, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client.get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.body, c.file ? embedded(c.file) : "");
        if (c.file) {
            // no-cache lets a browser keep the file but makes it ask again before each use, which
            // is what the ETag is for.
            EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
            EXPECT_FALSE(reply.header("ETag").empty());
        }
    }
    EXPECT_EQ(client.send(beast_http::verb::post, "/assets/index.html").status, 405u);
}

TEST(StaticFiles, answers_304_when_the_etag_matches) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    auto first = client.get("/assets/notes.txt");
    std::string tag = first.header("ETag");
    // A tag is 32 characters inside two quotes. Stopping here on another size keeps the cases
    // below from being built on a missing tag.
    ASSERT_EQ(tag.size(), 34u);
    struct Case { std::string if_none_match; unsigned status; };
    // If-None-Match compares weakly, so a W/ prefix does not matter; it may hold a list in which
    // one match is enough, and * matches whatever the file's tag is.
    const Case cases[] = {
        {tag, 304},
        {"W/" + tag, 304},
        {"\"other\", " + tag, 304},
        {"*", 304},
        {"\"other\"", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_none_match);
        auto reply = client.get("/assets/notes.txt", {{"If-None-Match", c.if_none_match}});
        EXPECT_EQ(reply.status, c.status);
        // The 304 repeats the tag although it has no body, so the client can tell which stored
        // copy is still good.
        EXPECT_EQ(reply.header("ETag"), tag);
        EXPECT_EQ(reply.body, c.status == 304 ? "" : embedded("notes.txt"));
    }
}

TEST(StaticFiles, sends_the_precompressed_variant_the_client_accepts) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    const std::string original = embedded("app.js");
    struct Case { const char* accept; const char* encoding; const char* file; };
    // With equal weights zstd is preferred to gzip, whatever order the client lists them in;
    // explicit weights override that, so q=1 for gzip beats q=0.5 for zstd. A null file means
    // there are no stored bytes to compare, and the reply is checked by unpacking it.
    const Case cases[] = {
        {"gzip", "gzip", "app.js.gz"},
        {"zstd", "zstd", "app.js.zst"},
        {"gzip, deflate, br, zstd", "zstd", "app.js.zst"},  // no .br in the table
        {"gzip;q=1, zstd;q=0.5", "gzip", "app.js.gz"},
        {"identity", "", "app.js"},
        {"", "", "app.js"},
        {"br", "br", nullptr},  // no variant: compressed on the fly
    };
    std::vector<std::string> tags;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        std::vector<Header> headers;
        // An empty entry means the header is left out altogether, not sent with an empty value.
        if (*c.accept) headers.push_back({"Accept-Encoding", c.accept});
        auto reply = client.get("/assets/app.js", headers);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Encoding"), c.encoding);
        EXPECT_EQ(reply.header("Content-Type"), "text/javascript");
        // Expected on the uncompressed replies too, since a cache must know that another
        // Accept-Encoding could have given other bytes.
        EXPECT_EQ(reply.header("Vary"), "accept-encoding");
        if (c.file) {
            EXPECT_EQ(reply.body, embedded(c.file));
        }
        // Whatever encoding was chosen, unpacking must give the original script; this is the one
        // body check for the br case.
        EXPECT_EQ(*c.encoding ? decompress(c.encoding, reply.body) : reply.body, original);
        tags.push_back(reply.header("ETag"));
    }
    // Each representation has its own tag, so a cached gzip copy is not taken for the zstd one.
    EXPECT_NE(tags[0], tags[1]);
    // Index 4 is the identity case, so this compares the gzip variant with the plain file.
    EXPECT_NE(tags[0], tags[4]);
    // The gzip tag confirms a gzip copy with 304, but the same tag sent while asking for zstd must
    // bring the full answer, because it names different bytes.
    auto revalidated = client.get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tags[0]}});
    EXPECT_EQ(revalidated.status, 304u);
    auto other = client.get("/assets/app.js", {{"Accept-Encoding", "zstd"}, {"If-None-Match", tags[0]}});
    EXPECT_EQ(other.status, 200u);
    // The variants themselves are no separate files.
    EXPECT_EQ(client.get("/assets/app.js.gz").status, 404u);
}

// Formats that are compressed already go out unchanged, neither replaced by a stored variant nor
// packed by the compression layer. The br case checks the layer, as it has no stored variant to
// fall back on in app.js either.
TEST(StaticFiles, serves_images_and_packed_fonts_as_they_are_even_beside_a_variant) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    for (const char* file : {"logo.png", "fonts/face.woff2"}) {
        for (const char* accept : {"gzip", "br", "gzip, deflate, br, zstd"}) {
            SCOPED_TRACE(std::string(file) + " " + accept);
            auto reply = client.get(std::string("/assets/") + file, {{"Accept-Encoding", accept}});
            EXPECT_EQ(reply.status, 200u);
            // Asks for the presence of the field, because header() returns an empty string both
            // for a missing and for an empty one.
            EXPECT_FALSE(reply.has_header("Content-Encoding"));
            EXPECT_EQ(reply.body, embedded(file));
        }
        EXPECT_EQ(client.get(std::string("/assets/") + file + ".gz").status, 404u);
    }
}

TEST(StaticFiles, names_accept_encoding_in_vary_once) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    for (const char* accept : {"", "gzip", "br", "identity"}) {
        SCOPED_TRACE(accept);
        std::vector<Header> headers;
        if (*accept) headers.push_back({"Accept-Encoding", accept});
        auto reply = client.get("/assets/app.js", headers);
        // Counts the fields themselves: header() returns the first match and would hide a second
        // Vary added by another step.
        auto [first, last] = reply.headers.equal_range(beast_http::field::vary);
        EXPECT_EQ(std::distance(first, last), 1);
        EXPECT_EQ(reply.header("Vary"), "accept-encoding");
    }
}

// The length is that of the full file though no body follows. The GET on the same connection then
// shows that no stray bytes were left behind.
TEST(StaticFiles, answers_head_with_the_length_and_no_body) {
    TestServer server(asset_routes());
    TestClient client(server.port());
    auto head = client.send(beast_http::verb::head, "/assets/logo.png");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(embedded("logo.png").size()));
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(client.get("/").body, "home");
}

TEST(StaticFiles, knows_the_content_types_of_the_served_kinds) {
    struct Case { const char* path; const char* type; };
    // Only the last extension counts, so htmx.min.js is a script, and case is ignored, as a.PNG
    // shows. A name without an extension or with an unknown one falls back to
    // application/octet-stream.
    const Case cases[] = {
        {"style.css", "text/css"},         {"htmx.min.js", "text/javascript"},
        {"manifest.json", "application/json"}, {"icon/favicon.ico", "image/x-icon"},
        {"icon/a.PNG", "image/png"},       {"fonts/S.woff", "font/woff"},
        {"fonts/S.ttf", "font/ttf"},       {"fonts/S.eot", "application/vnd.ms-fontobject"},
        {"x.svg", "image/svg+xml"},        {"README", "application/octet-stream"},
        {"archive.xyz", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(StaticFiles::content_type_for(c.path), c.type);
    }
}

}  // namespace
}  // namespace platform::http::testing
