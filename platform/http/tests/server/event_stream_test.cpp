/*
 * Checks the text form of server-sent events and then the life of a stream, from the handler's
 * producer coroutine through the sink to a client reading the socket. The streaming tests rely on
 * timing: producers pause between sends, and the client looks at what has arrived so far. Where a
 * producer must end because the client has left, an object inside it fulfils a promise from its
 * destructor, so the test learns of the end however it comes about.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

// Suspends the calling coroutine without blocking the thread that runs it. If the coroutine is
// cancelled, the wait throws, and the caller unwinds from that point.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Data is split at \r, \n or \r\n, with one data line for each part: "a\rb\n" gives "a", "b" and
// an empty last part. An event with no data has no data line at all, whereas data("") gives one
// empty line.
TEST(EventFrame, writes_names_data_lines_and_comments) {
    struct Case { Event event; const char* frame; };
    const Case cases[] = {
        {Event::named("chat_message").data("hello"), "event: chat_message\ndata: hello\n\n"},
        {Event::named("references").data("<ul>\n<li>a</li>\r\n</ul>"),
         "event: references\ndata: <ul>\ndata: <li>a</li>\ndata: </ul>\n\n"},
        {Event::named("empty"), "event: empty\n\n"},
        {Event().data(""), "data: \n\n"},
        {Event::named("status").data("a\rb\n").id("7"), "event: status\ndata: a\ndata: b\ndata: \nid: 7\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(c.event.frame(), c.frame);
    }
    // A line that starts with a colon is a comment, which event stream readers skip, so it can
    // keep a connection busy without being seen as an event.
    EXPECT_EQ(comment_frame("keep-alive"), ": keep-alive\n\n");
}

TEST(EventStream, sends_each_event_as_it_is_produced_and_ends_the_stream) {
    Router app;
    app.get("/stream", [](Request&) -> asio::awaitable<Response> {
        co_return event_stream([](EventSink sink) -> asio::awaitable<void> {
            co_await sink.send(Event::named("chat_message").data("Hel"));
            co_await sleep_for(50ms);
            co_await sink.send(Event::named("chat_message").data("lo"));
            co_await sink.send(Event::named("close_stream").data("Stream complete"));
        });
    });
    // The layer is there on purpose, and the request below offers gzip and br: the stream must
    // still go out unencoded.
    app.layer(compression());
    TestServer server(std::move(app));
    TestClient client(server.port());
    client.write(beast_http::verb::get, "/stream", {{"Accept-Encoding", "gzip, br"}}, {});
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(head.has_header("Content-Encoding"));
    // The first event arrives before the producer has gone on.
    EXPECT_EQ(client.read_stream_until("\n\n"), "event: chat_message\ndata: Hel\n\n");
    // The reader returns all text since the start of the stream, so the first event appears again
    // in the expected value.
    auto all = client.read_stream_until("Stream complete\n\n");
    EXPECT_EQ(all,
              "event: chat_message\ndata: Hel\n\nevent: chat_message\ndata: lo\n\n"
              "event: close_stream\ndata: Stream complete\n\n");
    // This text does not occur in the stream, so the read goes on until the stream ends.
    client.read_stream_until("never");
    EXPECT_TRUE(client.stream_done());
}

// With an interval of 200 ms, the first 300 ms of quiet let one comment through at 200 ms. Ticks
// then follow at about 300, 400, 500 and 600 ms, each starting the interval again. Without that
// restart, further comments would fall among the ticks at 400 and 600 ms.
TEST(EventStream, sends_keep_alive_comments_when_quiet_and_restarts_the_interval) {
    Router app;
    app.get("/stream", [](Request&) -> asio::awaitable<Response> {
        co_return event_stream(
            [](EventSink sink) -> asio::awaitable<void> {
                // Quiet for longer than the interval, then events closer together than it.
                co_await sleep_for(300ms);
                for (int i = 0; i < 4; ++i) {
                    co_await sink.send(Event::named("tick"));
                    co_await sleep_for(100ms);
                }
            },
            KeepAlive{200ms, "keep-alive"});
    });
    app.get("/quiet", [](Request&) -> asio::awaitable<Response> {
        // std::nullopt switches keep-alive comments off, so the error event must be the only text
        // in the stream.
        co_return event_stream(
            [](EventSink sink) -> asio::awaitable<void> {
                co_await sleep_for(150ms);
                co_await sink.send(Event::named("error").data("failed"));
            },
            std::nullopt);
    });
    TestServer server(std::move(app));
    TestClient client(server.port());
    client.write(beast_http::verb::get, "/stream", {}, {});
    client.read_head();
    auto body = client.read_stream_until("never");
    EXPECT_EQ(body, ": keep-alive\n\nevent: tick\n\nevent: tick\n\nevent: tick\n\nevent: tick\n\n");

    TestClient quiet(server.port());
    quiet.write(beast_http::verb::get, "/quiet", {}, {});
    quiet.read_head();
    EXPECT_EQ(quiet.read_stream_until("never"), "event: error\ndata: failed\n\n");
}

TEST(EventStream, stops_the_producer_when_the_client_goes_away) {
    auto sends_refused = std::make_shared<std::promise<void>>();
    auto result = sends_refused->get_future();
    Router app;
    app.get("/stream", [sends_refused](Request&) -> asio::awaitable<Response> {
        co_return event_stream(
            [sends_refused](EventSink sink) -> asio::awaitable<void> {
                // Sends until told the client is gone; a producer that waits elsewhere is
                // cancelled at that wait instead.
                struct Report {
                    // Shared with the test, so the promise still exists if the producer ends after
                    // the test has returned.
                    std::shared_ptr<std::promise<void>> promise;
                    ~Report() { promise->set_value(); }
                } report{sends_refused};
                while (co_await sink.send(Event::named("tick").data("x"))) co_await sleep_for(10ms);
            },
            KeepAlive{10s, "keep-alive"});
    });
    TestServer server(std::move(app));
    TestClient client(server.port());
    client.write(beast_http::verb::get, "/stream", {}, {});
    client.read_head();
    // Waiting for a first tick makes sure the producer is running before the client leaves.
    client.read_stream_until("tick");
    client.close();
    // The 5 s wait is shorter than the 10 s keep-alive interval, so the end must be noticed
    // through the producer's own sends and not through a comment.
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
}

// This producer makes no further send that could tell it the client has gone. It sits in a wait of
// 60 s, so its end within 5 s shows that the wait itself was cancelled.
TEST(EventStream, cancels_a_producer_that_is_waiting_when_the_client_goes_away) {
    auto ended = std::make_shared<std::promise<void>>();
    auto result = ended->get_future();
    Router app;
    app.get("/stream", [ended](Request&) -> asio::awaitable<Response> {
        co_return event_stream([ended](EventSink sink) -> asio::awaitable<void> {
            struct Report {
                std::shared_ptr<std::promise<void>> promise;
                ~Report() { promise->set_value(); }
            } report{ended};
            co_await sink.send(Event::named("started"));
            co_await sleep_for(60s);
        });
    });
    TestServer server(std::move(app));
    TestClient client(server.port());
    client.write(beast_http::verb::get, "/stream", {}, {});
    client.read_head();
    // Once this event has arrived, the producer is at its long wait or about to enter it.
    client.read_stream_until("started");
    client.close();
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
}

// HEAD must give the same status and content type as GET, but there is no body to produce. The
// flag is atomic because a producer, if it ran, would set it from the server's side.
TEST(EventStream, answers_head_without_running_the_producer) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Router app;
    app.get("/stream", [ran](Request&) -> asio::awaitable<Response> {
        co_return event_stream([ran](EventSink) -> asio::awaitable<void> {
            *ran = true;
            co_return;
        });
    });
    TestServer server(std::move(app));
    TestClient client(server.port());
    client.write(beast_http::verb::head, "/stream", {}, {});
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    // Waiting for the close first gives a producer started by mistake the time to set the flag.
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace platform::http::testing
