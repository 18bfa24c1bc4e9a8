// The DevTools conversation against a fake peer: exact commands, sessions, waits, failures.

#include <gtest/gtest.h>

#include "platform/cdp/browser.hpp"
#include "platform/text/base64.hpp"
#include "testing/fake_devtools_peer.hpp"

namespace platform::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::DevtoolsReply;
using ::testing::FakeDevtoolsPeer;

// One row of the argument table: the two inputs, then flags that must appear and flags that must
// not.
struct LaunchCase {
    bool as_root;
    bool proxied;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(LaunchArguments, pipe_profile_quiet_flags_sandbox_and_proxy) {
    // The rows cover root without a proxy, a normal user without one, and a normal user with one.
    // Chromium refuses to run as root with its sandbox on, hence the flag in the first row only.
    // By default it reaches loopback addresses directly; the bypass entry <-loopback> sends them
    // through the proxy too, so it is expected only where a proxy is set.
    const LaunchCase cases[] = {
        {true, false, {"--no-sandbox"}, {"--proxy-bypass-list=<-loopback>"}},
        {false, false, {}, {"--no-sandbox"}},
        {false,
         true,
         {"--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"},
         {"--no-sandbox"}},
    };
    for (const auto& c : cases) {
        LaunchOptions options;
        if (c.proxied) options.proxy_server = "127.0.0.1:9";
        auto args = launch_arguments(options, "/tmp/profile", c.as_root);
        // Compares whole arguments, so a flag with a different value does not count as present.
        auto has = [&](const std::string& a) { return std::ranges::find(args, a) != args.end(); };
        for (const char* always : {"--headless", "--remote-debugging-pipe", "--user-data-dir=/tmp/profile",
                                   "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-quic"})
            EXPECT_TRUE(has(always)) << always;
        for (const auto& p : c.present) EXPECT_TRUE(has(p)) << p;
        for (const auto& a : c.absent) EXPECT_FALSE(has(a)) << a;
        // Matched by its start, because this flag carries a value. The browser must be driven
        // through the pipe alone, with no debugging port opened.
        EXPECT_EQ(std::ranges::count_if(args, [](auto& a) { return a.starts_with("--remote-debugging-port"); }), 0);
    }
}

// Prepares a peer that answers the two commands new_tab sends, so a tab in these tests has target
// T1 and session S1. Each test adds the replies it needs before it issues the commands.
class FakePeer : public ::testing::Test {
protected:
    void SetUp() override {
        peer_.on("Target.createTarget", [](auto&) { return DevtoolsReply{{{"targetId", "T1"}}}; });
        peer_.on("Target.attachToTarget", [](auto&) { return DevtoolsReply{{{"sessionId", "S1"}}}; });
    }
    Browser attach(std::chrono::milliseconds timeout = 2s) { return Browser::attach(peer_.take_client_fd(), timeout); }
    FakeDevtoolsPeer peer_;
};

// Three commands are expected in this order: create the target, attach to it, then the tab's own
// Page.enable. The first goes out without a session because none exists yet, and the last must
// carry S1. The ids must grow, since answers are matched by them.
TEST_F(FakePeer, a_tab_is_a_blank_target_attached_with_a_flat_session) {
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab) << tab.error().message;
    EXPECT_EQ(tab->session_id(), "S1");
    ASSERT_TRUE(tab->call("Page.enable"));
    auto commands = peer_.commands();
    // Stops the test here if a command is missing, before the indexes below reach past the end.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].params, (Json{{"url", "about:blank"}}));
    EXPECT_EQ(commands[0].session_id, "");
    EXPECT_EQ(commands[1].params, (Json{{"targetId", "T1"}, {"flatten", true}}));
    EXPECT_EQ(commands[2].session_id, "S1");
    EXPECT_LT(commands[0].id, commands[1].id);
    EXPECT_LT(commands[1].id, commands[2].id);
}

TEST_F(FakePeer, navigation_waits_for_the_load_event_of_its_session) {
    // The loaderId makes navigate wait for a load event. The one for session OTHER does not match
    // the tab and is passed over; the one for S1 ends the wait.
    peer_.on("Page.navigate", [](auto&) {
        return DevtoolsReply{{{"frameId", "F"}, {"loaderId", "L"}},
                             {},
                             {::testing::devtools_event("Page.loadEventFired", {{"timestamp", 1}}, "OTHER"),
                              ::testing::devtools_event("Page.loadEventFired", {{"timestamp", 2}}, "S1")}};
    });
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto loaded = tab->navigate("http://example.test/", 2s);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(peer_.commands_of("Page.navigate").at(0).params, (Json{{"url", "http://example.test/"}}));
}

TEST_F(FakePeer, dialogs_are_answered_as_they_open_so_the_load_goes_on) {
    struct Case {
        const char* type;
        bool accept;
    };
    // Leaving the page is let through; everything else is dismissed.
    for (const Case c : {Case{"alert", false}, Case{"confirm", false}, Case{"prompt", false}, Case{"beforeunload", true}}) {
        // A fresh peer for each dialog type keeps the recorded commands apart, so the count of one
        // answer below belongs to this case alone.
        FakeDevtoolsPeer peer;
        peer.on("Target.createTarget", [](auto&) { return DevtoolsReply{{{"targetId", "T1"}}}; });
        peer.on("Target.attachToTarget", [](auto&) { return DevtoolsReply{{{"sessionId", "S1"}}}; });
        // The lambda holds c by reference; the peer is created inside the loop body and so is
        // destroyed before c.
        peer.on("Page.navigate", [&c](auto&) {
            return DevtoolsReply{{{"frameId", "F"}, {"loaderId", "L"}},
                                 {},
                                 {::testing::devtools_event("Page.javascriptDialogOpening",
                                                            {{"url", "http://example.test/"}, {"message", "hi"}, {"type", c.type}},
                                                            "S1")}};
        });
        // The browser fires the load only once the dialog is answered.
        peer.on("Page.handleJavaScriptDialog", [](auto&) {
            return DevtoolsReply{{}, {}, {::testing::devtools_event("Page.loadEventFired", {{"timestamp", 1}}, "S1")}};
        });
        auto browser = Browser::attach(peer.take_client_fd(), 2s);
        auto tab = browser.new_tab();
        ASSERT_TRUE(tab);
        auto loaded = tab->navigate("http://example.test/", 2s);
        ASSERT_TRUE(loaded) << c.type << ": " << loaded.error().message;
        auto answers = peer.commands_of("Page.handleJavaScriptDialog");
        // Exactly one reply is expected for each dialog, sent to the session that reported it.
        // Only "beforeunload" is accepted; for the other three types accept is false.
        ASSERT_EQ(answers.size(), 1u) << c.type;
        EXPECT_EQ(answers[0].session_id, "S1");
        EXPECT_EQ(answers[0].params, (Json{{"accept", c.accept}})) << c.type;
        // Its answer, which nobody awaits, does not disturb the next command.
        EXPECT_TRUE(tab->call("Page.enable"));
    }
}

// The reply has a loaderId as well, yet navigate must fail at once, because the error text is
// checked before any wait for the load begins.
TEST_F(FakePeer, a_navigation_error_text_is_a_failure) {
    peer_.on("Page.navigate", [](auto&) {
        return DevtoolsReply{{{"frameId", "F"}, {"loaderId", "L"}, {"errorText", "net::ERR_TUNNEL_CONNECTION_FAILED"}}};
    });
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto loaded = tab->navigate("http://example.test/", 2s);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Navigation failed: net::ERR_TUNNEL_CONNECTION_FAILED");
    EXPECT_EQ(loaded.error().kind, Error::Kind::Navigation);
}

TEST_F(FakePeer, a_missing_load_event_times_out) {
    // The answer promises a load through its loaderId, but no event follows. The navigate call
    // itself succeeds in the peer, so the timeout comes from the wait for the event.
    peer_.on("Page.navigate", [](auto&) { return DevtoolsReply{{{"frameId", "F"}, {"loaderId", "L"}}}; });
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto loaded = tab->navigate("http://example.test/", 200ms);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Error::Kind::Timeout);
}

// The 200 ms given to attach are the default for commands without a timeout of their own. The
// second command shows that a timeout leaves the connection usable: it gets its own answer, and
// the error text is put together from the method name and the peer's message.
TEST_F(FakePeer, a_silent_browser_times_out_and_an_error_answer_names_the_method) {
    peer_.on("Page.enable", [](auto&) { return DevtoolsReply{.silent = true}; });
    peer_.on("Page.reload", [](auto&) { return DevtoolsReply{.error = "No page"}; });
    auto browser = attach(200ms);
    auto silent = browser.call("Page.enable");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, Error::Kind::Timeout);
    auto refused = browser.call("Page.reload");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Protocol);
    EXPECT_EQ(refused.error().message, "Page.reload failed: No page");
}

// The lost peer may be noticed while sending or while reading; the kind is Closed either way.
TEST_F(FakePeer, a_hung_up_browser_is_closed) {
    auto browser = attach();
    peer_.hang_up();
    auto answer = browser.call("Browser.getVersion");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::Closed);
}

TEST_F(FakePeer, evaluation_by_value_in_a_context_and_thrown_exceptions) {
    peer_.on("Runtime.evaluate", [](const ::testing::DevtoolsCommand& c) {
        // The exception comes inside an ordinary result, the way Runtime.evaluate reports it, and
        // not as a protocol error.
        if (c.params["expression"] == "boom")
            return DevtoolsReply{{{"result", {{"type", "object"}}},
                                  {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: boom"}}}}}}};
        return DevtoolsReply{{{"result", {{"type", "number"}, {"value", 42}}}}};
    });
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    // The 7 is the context id, which must turn up as contextId in the params compared below.
    auto value = tab->evaluate("6*7", 7);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);
    EXPECT_EQ(peer_.commands_of("Runtime.evaluate").at(0).params,
              (Json{{"expression", "6*7"}, {"returnByValue", true}, {"awaitPromise", false}, {"contextId", 7}}));
    // Called without a context. The message must be the exception's description and not the
    // shorter "Uncaught" that stands beside it.
    auto thrown = tab->evaluate("boom");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, Error::Kind::Script);
    EXPECT_EQ(thrown.error().message, "Error: boom");
}

TEST_F(FakePeer, screenshots_are_decoded_and_bad_base64_is_a_failure) {
    // Counts the requests so that the first gets valid base64 and the second gets "!!", which uses
    // characters outside the base64 alphabet.
    int calls = 0;
    peer_.on("Page.captureScreenshot", [&calls](auto&) {
        return DevtoolsReply{{{"data", calls++ == 0 ? text::base64_encode("\x89PNG") : std::string("!!")}}};
    });
    auto browser = attach();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto shot = tab->capture_screenshot({{"format", "png"}});
    ASSERT_TRUE(shot);
    // The caller receives the decoded bytes, not the base64 text that was sent.
    EXPECT_EQ(*shot, "\x89PNG");
    // Same request as before, but this time the peer sends the bad data, which must come back as
    // an error.
    EXPECT_FALSE(tab->capture_screenshot({{"format", "png"}}));
}

}  // namespace
}  // namespace platform::cdp
