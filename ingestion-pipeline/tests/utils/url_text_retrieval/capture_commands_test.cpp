// The exact DevTools commands of a capture, against a fake browser on the pipe.

#include <gtest/gtest.h>

#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/text/base64.hpp"
#include "testing/fake_devtools_peer.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

using namespace std::chrono_literals;
using ::testing::DevtoolsReply;
using ::testing::FakeDevtoolsPeer;
using Json = nlohmann::json;

// Scripts a browser that answers each step of a capture. The ids in the replies (T, S, F and 9)
// are deliberately distinct, so a test can tell whether a later command passes on the id that an
// earlier reply gave.
class CaptureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        peer_.on("Target.createTarget", [](auto&) { return DevtoolsReply{{{"targetId", "T"}}}; });
        peer_.on("Target.attachToTarget", [](auto&) { return DevtoolsReply{{{"sessionId", "S"}}}; });
        // The load event comes with the reply and carries session S, so the tab sees its page
        // finish loading without a real page.
        peer_.on("Page.navigate", [](auto&) {
            return DevtoolsReply{{{"frameId", "F"}, {"loaderId", "L"}},
                                 {},
                                 {::testing::devtools_event("Page.loadEventFired", {{"timestamp", 1}}, "S")}};
        });
        peer_.on("Page.createIsolatedWorld", [](auto&) { return DevtoolsReply{{{"executionContextId", 9}}}; });
        peer_.on("Runtime.evaluate", [](auto&) {
            return DevtoolsReply{{{"result", {{"type", "string"}, {"value", "<!DOCTYPE html><html></html>"}}}}};
        });
        // DevTools sends the image as base64 inside JSON; the capture must hand back the decoded
        // bytes.
        peer_.on("Page.captureScreenshot", [](auto&) {
            return DevtoolsReply{{{"data", platform::text::base64_encode("\xFF\xD8\xFFjpeg")}}};
        });
    }
    FakeDevtoolsPeer peer_;
};

// Runs one whole capture, then checks the recorded commands for order, session and parameters.
TEST_F(CaptureCommands, navigates_reads_the_html_in_an_isolated_world_and_shoots_a_surface_jpeg) {
    auto browser = platform::cdp::Browser::attach(peer_.take_client_fd(), 2s);
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto page = snapshot_page(*tab, "http://example.com/a", 2s);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->html, "<!DOCTYPE html><html></html>");
    EXPECT_EQ(page->screenshot, "\xFF\xD8\xFFjpeg");

    // Compares the complete list, so an extra, missing or reordered command fails the test.
    std::vector<std::string> methods;
    for (const auto& c : peer_.commands()) methods.push_back(c.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Page.enable",
                                                 "Page.navigate", "Page.createIsolatedWorld", "Runtime.evaluate",
                                                 "Page.captureScreenshot"}));
    // Target commands create and attach the tab; the rest act on the page and must carry the
    // session that attaching returned.
    for (const auto& c : peer_.commands())
        if (!c.method.starts_with("Target.")) EXPECT_EQ(c.session_id, "S") << c.method;
    EXPECT_EQ(peer_.commands_of("Page.navigate")[0].params, (Json{{"url", "http://example.com/a"}}));
    // The frame id comes from the navigation reply, so the isolated world belongs to the page just
    // opened.
    EXPECT_EQ(peer_.commands_of("Page.createIsolatedWorld")[0].params["frameId"], "F");
    auto evaluate = peer_.commands_of("Runtime.evaluate")[0].params;
    // The script runs in the context that the isolated world returned, apart from the page's own
    // scripts.
    EXPECT_EQ(evaluate["contextId"], 9);
    EXPECT_EQ(evaluate["returnByValue"], true);
    EXPECT_EQ(peer_.commands_of("Page.captureScreenshot")[0].params, (Json{{"format", "jpeg"}, {"fromSurface", true}}));
}

TEST_F(CaptureCommands, a_browser_that_stops_answering_fails_within_the_time_out) {
    // Replaces the reply set up by the fixture. The earlier steps still succeed, so the capture
    // stalls at its last command.
    peer_.on("Page.captureScreenshot", [](auto&) { return DevtoolsReply{.silent = true}; });
    // A shorter limit than the 2 s above keeps the test quick, since it has to wait for the
    // time-out.
    auto browser = platform::cdp::Browser::attach(peer_.take_client_fd(), 300ms);
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto page = snapshot_page(*tab, "http://example.com/a", 2s);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, platform::cdp::Error::Kind::Timeout);
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
