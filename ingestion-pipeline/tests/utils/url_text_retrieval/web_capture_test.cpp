// Captures of loopback fixture pages in the real Chromium, reached through the capture's
// allow-list, with the screenshot stored on the real engine.

#include <gtest/gtest.h>

#include <regex>

#include "browser_leftovers.hpp"
#include "data_dir_test_base.hpp"
#include "common/storage/db.hpp"
#include "common/storage/store.hpp"
#include "common/storage/types/file_info.hpp"
#include "fixture_server.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

using namespace std::chrono_literals;
using common::storage::types::take_all;
using platform::log::Level;
using platform::log::testing::CaptureSink;
using testing::FixtureServer;
using testing::PrivateTempDir;

constexpr std::string_view kArticle = R"html(<!DOCTYPE html>
<html><head><title>Field notes on moss</title><style>.x{color:red}</style>
<script>var secretScriptText = "should never appear";</script></head>
<body><nav><a href="/">Home</a></nav>
<article>
<h1>Field notes on moss</h1>
<p>Mosses are small, non-vascular flowering plants in the taxonomic division Bryophyta. They typically form dense
green clumps or mats, often in damp or shady locations. The individual plants are usually composed of simple leaves
that are generally only one cell thick, attached to a stem that may be branched or unbranched.</p>
<h2>Where they grow</h2>
<p>Mosses grow on rocks, trees and soil across every continent, and a <a href="https://example.org/moss">survey of
species</a> counts around twelve thousand of them. They need moisture to reproduce, which is why they favour shade.</p>
<ul><li>Rocks and walls</li><li>Tree bark</li><li>Forest floors</li></ul>
<p>Because they hold water, mosses protect the soil beneath them from erosion and keep the air around them humid.</p>
</article>
<script>document.body.append("late script text")</script>
</body></html>)html";

// A loopback port whose connections wait in the kernel's queue and never get an answer.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent server cannot listen");
        endpoint_ = {boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port)};
    }
    ~SilentServer() { ::close(fd_); }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

private:
    int fd_ = -1;
    boost::asio::ip::tcp::endpoint endpoint_;
};

class WebCaptureTest : public testing::DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        temp_ = std::make_unique<PrivateTempDir>();
        server_.page("/article", std::string(kArticle));
        server_.page("/empty", "<html><body></body></html>");
    }
    void TearDown() override {
        EXPECT_EQ(temp_->leftovers(), std::vector<std::string>{});
        EXPECT_EQ(temp_->processes_naming_it(), 0);
        temp_.reset();
        DataDirTest::TearDown();
    }
    // Generous limits: several browsers start at once when the suites run side by side.
    WebCapture capture() const { return WebCapture({server_.endpoint()}, {20s, 20s, 20s}); }
    Result<CapturedPage> fetch(const WebCapture& with, std::string url) {
        return run(with.fetch_url_content(std::move(url), db(), "user-1", config_));
    }
    std::vector<common::storage::types::FileInfo> files() {
        auto answer = run(db().query("SELECT * FROM file;"));
        auto rows = take_all<common::storage::types::FileInfo>(answer, 0);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<common::storage::types::FileInfo>{};
    }

    FixtureServer server_;
    std::unique_ptr<PrivateTempDir> temp_;
};

TEST_F(WebCaptureTest, captures_title_markdown_and_a_stored_jpeg_screenshot) {
    CaptureSink sink("info");
    auto page = fetch(capture(), server_.url("/article"));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->article.title, "Field notes on moss");
    const auto& text = page->article.markdown;
    EXPECT_NE(text.find("## Where they grow"), std::string::npos) << text;
    EXPECT_NE(text.find("[survey of species](https://example.org/moss)"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n[-*] +Tree bark)"))) << text;
    EXPECT_EQ(text.find("should never appear"), std::string::npos);
    EXPECT_EQ(text.find("color:red"), std::string::npos);

    const auto& shot = page->screenshot;
    EXPECT_TRUE(std::regex_match(shot.file_name, std::regex(R"(127_0_0_1_screenshot_\d{14}\.jpg)"))) << shot.file_name;
    EXPECT_EQ(shot.mime_type, "image/jpeg");
    EXPECT_EQ(shot.user_id, "user-1");
    auto stored = common::storage::store::disk_path_for(shot.path, config_);
    ASSERT_TRUE(stored);
    std::ifstream in(*stored, std::ios::binary);
    char magic[3] = {};
    in.read(magic, 3);
    EXPECT_EQ(std::string(magic, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(files().size(), 1u);
    // Every request of the page went through the proxy, to the page's own server.
    for (const auto& line : server_.request_lines()) EXPECT_TRUE(line.starts_with("GET /")) << line;
    EXPECT_TRUE(sink.contains(Level::Info, kTarget, "Fetching URL: " + server_.url("/article")));
    bool timed = false;
    for (const auto& event : sink.events())
        timed |= event.message.starts_with("URL: " + server_.url("/article") + ". Total time: ") &&
                 event.message.ends_with(". Final File ID: " + shot.id);
    EXPECT_TRUE(timed);
}

TEST_F(WebCaptureTest, the_same_screenshot_twice_is_one_file_record) {
    auto first = fetch(capture(), server_.url("/article"));
    auto second = fetch(capture(), server_.url("/article"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->screenshot.id, second->screenshot.id);
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(WebCaptureTest, a_page_without_readable_text_fails_but_keeps_its_screenshot) {
    auto page = fetch(capture(), server_.url("/empty"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), common::AppError::Kind::Readability);
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(WebCaptureTest, refused_and_unparsable_addresses_start_no_browser_and_store_nothing) {
    CaptureSink sink("info");
    auto refused = fetch(WebCapture(), server_.url("/article"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Validation error: Ingestion URL host is not allowed");
    auto invalid = fetch(capture(), "not a url");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "Validation error: Invalid URL");
    EXPECT_EQ(server_.requests(), 0);
    EXPECT_TRUE(files().empty());
}

TEST_F(WebCaptureTest, a_redirect_to_a_loopback_address_is_refused) {
    FixtureServer internal;
    internal.page("/", "<p>internal secrets</p>");
    server_.redirect("/go", internal.url("/"));
    auto page = fetch(capture(), server_.url("/go"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().display(), "Validation error: Ingestion URL host is not allowed");
    EXPECT_EQ(internal.requests(), 0);
    EXPECT_TRUE(files().empty());
}

TEST_F(WebCaptureTest, a_name_that_resolves_to_loopback_is_refused_by_the_proxy) {
    // The text check lets any name but localhost pass; the proxy's resolution is the test's own.
    FixtureServer internal;
    internal.page("/", "<p>internal secrets</p>");
    auto resolve = [](const std::string& host) -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
        if (host == "intranet.test") return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
        return std::unexpected("unknown name " + host);
    };
    WebCapture with_names({server_.endpoint()}, {20s, 20s, 20s}, std::string(platform::cdp::kDefaultExecutable), resolve);
    auto page = fetch(with_names, "http://intranet.test:" + std::to_string(internal.endpoint().port()) + "/");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().display(), "Validation error: Ingestion URL host is not allowed");
    EXPECT_EQ(internal.requests(), 0);
}

TEST_F(WebCaptureTest, a_refused_subresource_leaves_a_later_failure_its_own_kind) {
    CaptureSink sink("warn");
    FixtureServer internal("127.0.0.2");
    internal.page("/pixel", "x");
    SilentServer silent;
    // The refused image goes at once; the silent one holds the load until the navigation gives up.
    server_.page("/stuck", "<html><body><p>Text</p><img src=\"" + internal.url("/pixel") + "\"><img src=\"http://127.0.0.1:" +
                               std::to_string(silent.endpoint().port()) + "/never\"></body></html>");
    auto page = fetch(WebCapture({server_.endpoint(), silent.endpoint()}, {20s, 20s, 5s}), server_.url("/stuck"));
    ASSERT_FALSE(page);
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget, "Refused browser request to a non-public address"));
    EXPECT_NE(page.error().kind(), common::AppError::Kind::Validation) << page.error().display();
    EXPECT_NE(page.error().display().find("timed out"), std::string::npos) << page.error().display();
    EXPECT_EQ(internal.requests(), 0);
}

TEST_F(WebCaptureTest, dialogs_opened_while_loading_are_dismissed) {
    std::string article(kArticle);
    article.replace(article.find("<article>"), 9,
                    "<script>alert('Welcome'); confirm('Stay?'); prompt('Your name?');</script><article>");
    server_.page("/dialogs", article);
    auto page = fetch(capture(), server_.url("/dialogs"));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->article.title, "Field notes on moss");
}

TEST_F(WebCaptureTest, subresources_of_other_loopback_servers_never_load) {
    FixtureServer internal;
    internal.page("/pixel", "x");
    server_.page("/with-image", std::string(kArticle).replace(std::string(kArticle).find("<article>"), 9,
                                                            "<article><img src=\"" + internal.url("/pixel") + "\">"));
    auto page = fetch(capture(), server_.url("/with-image"));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(internal.requests(), 0);
}

TEST_F(WebCaptureTest, logs_never_show_credentials_or_the_query) {
    CaptureSink sink("trace");
    auto page = fetch(capture(), "http://user:hunter2@127.0.0.1:" + std::to_string(server_.endpoint().port()) +
                                     "/article?token=s3cret");
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.line.find("hunter2"), std::string::npos) << event.line;
        EXPECT_EQ(event.line.find("s3cret"), std::string::npos) << event.line;
    }
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
