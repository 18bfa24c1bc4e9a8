/*
 * Checks how a streamed chat answer is handed out: piece by piece, across odd cuts, and with the
 * right ending on silence, a lost connection or an error event. collect drives each test: it opens
 * the stream, calls next until the stream ends, and sorts what comes into text pieces and errors.
 * The tests then compare both lists, so an item too many shows as well as one missing.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/openai/client.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace platform::openai {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::run_sync;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;

const ChatRequest kQuestion{"m", {ChatMessage::user("q")}, std::nullopt};

// opened_error is set when chat_stream itself fails; errors holds what next reports once the
// stream is open. The two stay apart because an error status must show up before any reading
// starts.
struct Collected {
    std::vector<std::string> pieces;
    std::vector<Error> errors;
    std::string opened_error;
};

// silence limits the wait between pieces, total goes to request_timeout. Tests that pass only
// silence keep a total of 2 s.
ClientOptions options(std::chrono::milliseconds silence, std::chrono::milliseconds total = 2s) {
    ClientOptions o;
    o.request_timeout = total;
    o.stream_silence_timeout = silence;
    return o;
}

// next has three outcomes: an empty optional ends the stream, an error is recorded, and a chunk
// gives its text. The limit counts text pieces only, so errors and chunks without text do not use
// it up.
asio::awaitable<Collected> collect(const Client& client, std::size_t stop_after_pieces = SIZE_MAX) {
    Collected out;
    auto stream = co_await client.chat_stream(kQuestion);
    if (!stream) {
        out.opened_error = stream.error().message;
        co_return out;
    }
    while (out.pieces.size() < stop_after_pieces) {
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) {
            out.errors.push_back(item->error());
            // Reading goes on after an error, so the tests can tell an error that ends the stream
            // from one that concerns a single chunk.
            continue;
        }
        // Chunks without text are skipped and leave no empty strings in the expected lists.
        if (auto piece = (*item)->piece(); !piece.empty()) out.pieces.emplace_back(piece);
    }
    co_return out;
}

TEST(ChatStream, hands_out_deltas_in_order_and_ends_at_done) {
    FakeModelService fake;
    // The pieces form one JSON text only when joined, and must still come out as they were cut.
    fake.script(routes::kChat, ScriptedAnswer::chat_stream({"{\"answer\":\"He", "llo", "\"}"}));
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    EXPECT_EQ(got.opened_error, "");
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"{\"answer\":\"He", "llo", "\"}"}));
}

TEST(ChatStream, pieces_arrive_before_the_stream_ends) {
    // The service sends two deltas and then holds the stream open: they must be readable now.
    FakeModelService fake;
    fake.script(routes::kChat, ScriptedAnswer::event_stream({
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"one\"}}]}\n\n",
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"two\"}}]}\n\n",
    }).hang_after_pieces());
    // With 30 s of allowed silence, a client that held the deltas back until the end would leave
    // this test waiting. collect stops after 2 pieces and never asks for a third.
    Client client("k", fake.base_url(), options(30s));
    auto got = run_sync(collect(client, 2));
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"one", "two"}));
}

TEST(ChatStream, events_cut_across_pieces_are_joined) {
    FakeModelService fake;
    // The first cut falls inside the word content and the next between CR and LF: the CR ends the
    // data line, the LF is dropped, and the following CRLF is the blank line that completes the
    // event. The end marker is cut as well, and the delta after it must not be handed out.
    fake.script(routes::kChat, ScriptedAnswer::event_stream({
        "data: {\"choices\":[{\"delta\":{\"con", "tent\":\"a\u00e9\"}}]}\r", "\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
        "\n\ndata: [DO", "NE]\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n",
    }));
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"a\u00e9", "b"}));
}

TEST(ChatStream, times_out_on_silence_not_on_total_length) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::vector<std::string> pieces;
        std::size_t timeouts;
    };
    std::vector<std::string> deltas(6, "x");
    Case cases[] = {
        // Six pieces 80 ms apart outlast the 250 ms total time-out but are never silent for 300 ms.
        {"slow_but_steady", ScriptedAnswer::chat_stream(deltas).with_piece_delay(80ms), deltas, 0},
        {"falls_silent", ScriptedAnswer::event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"})
                             .hang_after_pieces(), {"x"}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        fake.script(routes::kChat, std::move(c.answer));
        // If the 250 ms total applied to the whole stream, the steady case would break off after
        // about three of its six pieces.
        Client client("k", fake.base_url(), options(300ms, 250ms));
        auto got = run_sync(collect(client));
        EXPECT_EQ(got.opened_error, "");
        EXPECT_EQ(got.pieces, c.pieces);
        // collect keeps calling next after an error, so exactly one time-out also shows that the
        // stream ends after reporting it.
        ASSERT_EQ(got.errors.size(), c.timeouts);
        for (const auto& e : got.errors) EXPECT_EQ(e.kind, Error::Kind::Timeout) << e.message;
    }
}

TEST(ChatStream, a_chunk_that_does_not_read_fails_alone) {
    FakeModelService fake;
    // The first event is complete as an event but not as JSON, so the fault lies in one chunk and
    // the connection is still good for the next.
    fake.script(routes::kChat, ScriptedAnswer::event_stream({
        "data: {not json}\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n", "data: [DONE]\n\n"}));
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].kind, Error::Kind::Parse);
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"ok"}));
}

TEST(ChatStream, a_stream_cut_mid_way_ends_with_a_transport_error) {
    FakeModelService fake;
    // The connection drops without an end marker; the piece already received is kept and the loss
    // is reported after it.
    fake.script(routes::kChat, ScriptedAnswer::event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"})
                                   .cut_off_after_pieces());
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"a"}));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].kind, Error::Kind::Transport);
}

TEST(ChatStream, an_error_status_fails_the_opening_with_the_service_message) {
    FakeModelService fake;
    fake.script(routes::kChat, ScriptedAnswer::error(429, "Rate limit reached"));
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    // The text comes from opened_error, so the caller learns of the 429 from chat_stream and gets
    // no stream to read.
    EXPECT_EQ(got.opened_error, "Rate limit reached");
}

TEST(ChatStream, an_error_event_in_the_stream_ends_it) {
    FakeModelService fake;
    // chat_chunk alone would read the second event as a chunk without choices, so an Api error
    // here shows that the error object is looked for as well. The missing "b" shows that nothing
    // is read past it.
    fake.script(routes::kChat, ScriptedAnswer::event_stream({
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: {\"error\":{\"message\":\"overloaded\"}}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"}));
    Client client("k", fake.base_url());
    auto got = run_sync(collect(client));
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"a"}));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].kind, Error::Kind::Api);
    EXPECT_EQ(got.errors[0].message, "overloaded");
}

}  // namespace
}  // namespace platform::openai
