/*
 * Exercises the HTTP client end to end against a fake service that plays back scripted answers and
 * records the requests it got. A test scripts a path, drives the client's coroutine to its end
 * with run_sync, then checks both the client's result and what reached the service. The cases
 * cover redirects, kinds of failure, name resolution, streamed bodies and multipart forms. The
 * time limits set in quick() are tied to the delays in the scripts, so change them together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>

#include "platform/http/client.hpp"
#include "platform/http/client_multipart.hpp"
#include "testing/closed_port.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::run_sync;
using ::testing::ScriptedAnswer;

// Short limits keep the failure tests fast. The streaming tests rely on their relation:
// idle_timeout must stay above the 100 ms gap between pieces, and total_timeout below the length
// of the whole steady stream.
ClientSettings quick() {
    ClientSettings s;
    s.connect_timeout = 500ms;
    s.total_timeout = 300ms;
    s.idle_timeout = 200ms;
    return s;
}

// The Authorization header is there so the redirect tests can see whether it survives a hop.
ClientRequest post(std::string url, std::string body) {
    return {Verb::post, std::move(url), {{"Content-Type", "text/plain"}, {"Authorization", "Bearer k"}}, std::move(body)};
}

TEST(ClientRedirects, follows_redirects_as_browsers_do) {
    struct Case {
        const char* name;
        unsigned status;
        bool absolute;
        const char* second_method;
        const char* second_body;
    };
    // 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat the method and
    // the body. Full and relative Location values are mixed in.
    const Case cases[] = {
        {"found_turns_post_into_get", 302, false, "GET", ""},
        {"see_other_turns_post_into_get", 303, true, "GET", ""},
        {"temporary_keeps_post", 307, false, "POST", "payload"},
        {"permanent_keeps_post", 308, true, "POST", "payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        // The base URL already ends in /v1, which scripted paths leave out. The relative form
        // replaces the last segment of /v1/a, so both forms lead to /v1/b?x=1.
        std::string location = c.absolute ? fake.base_url() + "/b?x=1" : "b?x=1";
        fake.script("/a", ScriptedAnswer::redirect(c.status, location));
        fake.script("/b", ScriptedAnswer::json("done"));
        auto answer = run_sync(Client(quick()).send(post(fake.base_url() + "/a", "payload")));
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body, "done");
        // The answer reports the URL that finally answered, not the one asked for.
        EXPECT_EQ(answer->url, fake.base_url() + "/b?x=1");
        auto sent = fake.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].target, "/v1/b?x=1");
        EXPECT_EQ(sent[1].method, c.second_method);
        EXPECT_EQ(sent[1].body, c.second_body);
        EXPECT_EQ(sent[1].header("Authorization"), "Bearer k");
    }
}

TEST(ClientRedirects, stops_after_the_bound) {
    FakeModelService fake;
    // More redirects are scripted than the client may follow, so it is the client's bound that
    // ends the loop.
    for (int i = 0; i < 10; ++i) fake.script("/loop", ScriptedAnswer::redirect(302, "/v1/loop"));
    auto settings = quick();
    settings.max_redirects = 3;
    auto answer = run_sync(Client(settings).send({Verb::get, fake.base_url() + "/loop", {}, {}}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ClientError::Kind::TooManyRedirects);
    // The first request plus three followed redirects make four; the fourth answer, again a
    // redirect, becomes the error.
    EXPECT_EQ(fake.requests().size(), 4u);
}

TEST(ClientRedirects, drops_the_authorization_header_when_leaving_the_origin) {
    FakeModelService first;
    FakeModelService other;
    // A 307 keeps method and body, so the test can show that the payload crosses to the other
    // origin while the Authorization header does not.
    first.script("/a", ScriptedAnswer::redirect(307, other.base_url() + "/b"));
    other.script("/b", ScriptedAnswer::json("elsewhere"));
    auto answer = run_sync(Client(quick()).send(post(first.base_url() + "/a", "payload")));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "elsewhere");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(other.requests()[0].body, "payload");
}

TEST(ClientFailures, each_failure_has_its_kind) {
    struct Case {
        const char* name;
        std::optional<ScriptedAnswer> answer;
        std::string url_suffix;
        ClientError::Kind kind;
    };
    // Not const, because the loop moves each scripted answer out of its row.
    Case cases[] = {
        {"hanging_service", ScriptedAnswer::hanging(), "/x", ClientError::Kind::Timeout},
        {"answer_after_total_timeout", ScriptedAnswer::json("late").with_delay(1s), "/x", ClientError::Kind::Timeout},
        {"body_too_large", ScriptedAnswer::json(std::string(100, 'x')), "/x", ClientError::Kind::BodyTooLarge},
        {"body_cut_off", ScriptedAnswer::event_stream({"partial"}).cut_off_after_pieces(), "/x", ClientError::Kind::Protocol},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        fake.script("/x", std::move(*c.answer));
        auto settings = quick();
        // The 100-byte answer exceeds this limit, while "partial" stays below it, so the cut-off
        // body fails for being cut off and not for its size.
        settings.max_body_bytes = 50;
        auto started = std::chrono::steady_clock::now();
        auto answer = run_sync(Client(settings).send({Verb::get, fake.base_url() + c.url_suffix, {}, {}}));
        // Below the 1 s delay of the late answer: the client must give up by its own 300 ms limit,
        // not merely notice afterwards that the answer was late.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
    }
}

TEST(ClientFailures, refuses_unusable_urls_and_closed_ports) {
    ::testing::ClosedPort refusing;
    std::string closed = refusing.base_url();
    // The first three fail on the URL itself: a scheme other than HTTP, text that is no URL, and
    // user information before the host. The last is well formed and fails only when connecting.
    const std::pair<std::string, ClientError::Kind> cases[] = {
        {"ftp://example.com/file", ClientError::Kind::InvalidRequest},
        {"not a url", ClientError::Kind::InvalidRequest},
        {"http://user:pw@127.0.0.1/", ClientError::Kind::InvalidRequest},
        {closed, ClientError::Kind::Connect},
    };
    for (const auto& [url, kind] : cases) {
        SCOPED_TRACE(url);
        auto answer = run_sync(Client(quick()).send({Verb::get, url, {}, {}}));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, kind) << answer.error().message;
    }
}

// Linux lists one directory per thread of the process here. The count covers the whole process, so
// only the difference between two counts means something.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

struct Reached {
    std::optional<ClientResponse> answer;
    std::size_t threads = 0;  // counted while the request's event loop still runs
};

// Counts from inside the coroutine because Asio's resolver thread ends with its event loop; a
// count taken after run_sync could miss it.
asio::awaitable<Reached> get_and_count_threads(std::string url) {
    ClientRequest request{Verb::get, std::move(url), {}, {}};
    auto answer = co_await Client(quick()).send(std::move(request));
    Reached out;
    // ADD_FAILURE, since the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    if (answer) out.answer = std::move(*answer);
    else ADD_FAILURE() << answer.error().message;
    out.threads = thread_count();
    co_return out;
}

TEST(ClientConnecting, an_address_literal_is_reached_without_a_resolver_thread) {
    FakeModelService fake;
    fake.script("/x", ScriptedAnswer::json("here"));
    // Taken once the fake is up, so that threads it has already started fall into both counts.
    const auto before = thread_count();
    auto reached = run_sync(get_and_count_threads(fake.base_url() + "/x"));
    ASSERT_TRUE(reached.answer.has_value());
    EXPECT_EQ(reached.answer->body, "here");
    EXPECT_EQ(reached.threads, before);
}

TEST(ClientConnecting, a_host_name_is_still_resolved) {
    FakeModelService fake;
    fake.script("/x", ScriptedAnswer::json("here"));
    auto url = fake.base_url() + "/x";
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    auto reached = run_sync(get_and_count_threads(url));
    ASSERT_TRUE(reached.answer.has_value());
    EXPECT_EQ(reached.answer->body, "here");
}

// A status of 0 means the stream never opened. Pieces read before a failure are kept, and no
// failure means the body came to its proper end.
struct StreamRead {
    unsigned status = 0;
    std::vector<std::string> pieces;
    std::optional<ClientError> failure;
};

// The client is taken by value, so it lives in the coroutine for as long as the stream is read.
asio::awaitable<StreamRead> read_stream(Client client, std::string url) {
    StreamRead out;
    // Named first: g++ 12 mishandles a braced temporary inside a co_await expression.
    ClientRequest request{Verb::get, std::move(url), {}, {}};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        out.failure = stream.error();
        co_return out;
    }
    out.status = stream->status();
    for (;;) {
        // There are three outcomes: an error, an empty optional at the end of the body, or a
        // piece. Hence the two checks before the double dereference.
        auto piece = co_await stream->next_piece();
        if (!piece) {
            out.failure = piece.error();
            co_return out;
        }
        if (!*piece) co_return out;
        out.pieces.push_back(**piece);
    }
}

TEST(ClientStreaming, pieces_arrive_as_sent_and_silence_times_out) {
    FakeModelService fake;
    // After the second piece the service falls silent without closing, so only a time limit can
    // end the read.
    fake.script("/s", ScriptedAnswer::event_stream({"first ", "second"}).with_piece_delay(50ms).hang_after_pieces());
    auto got = run_sync(read_stream(Client(quick()), fake.base_url() + "/s"));
    EXPECT_EQ(got.status, 200u);
    // The text is compared joined, as a read may split a piece; the 50 ms between the two should
    // still show up as at least two reads.
    std::string joined;
    for (auto& p : got.pieces) joined += p;
    EXPECT_EQ(joined, "first second");
    EXPECT_GE(got.pieces.size(), 2u);
    ASSERT_TRUE(got.failure.has_value());
    EXPECT_EQ(got.failure->kind, ClientError::Kind::Timeout);
}

TEST(ClientStreaming, a_long_steady_stream_outlasts_the_total_timeout) {
    FakeModelService fake;
    // Six pieces have five gaps of 100 ms, so the stream lasts some 500 ms, beyond the 300 ms
    // total limit, while no gap reaches the 200 ms idle limit.
    fake.script("/s", ScriptedAnswer::event_stream({"a", "b", "c", "d", "e", "f"}).with_piece_delay(100ms));
    auto got = run_sync(read_stream(Client(quick()), fake.base_url() + "/s"));
    // The message is evaluated only if the check fails, so the empty optional is not dereferenced
    // on success.
    EXPECT_FALSE(got.failure.has_value()) << got.failure->message;
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// A model's answer (an embedding is some 30 KB of JSON) comes in a few large reads, not in
// hundreds of small ones, each a trip through the event loop.
TEST(ClientStreaming, a_large_answer_is_read_in_large_pieces) {
    FakeModelService fake;
    std::string body(256 * 1024, 'x');
    fake.script("/big", ScriptedAnswer::json(body));
    auto settings = quick();
    // Generous limits, because this test is about the size of the reads and a slow machine should
    // not fail it.
    settings.total_timeout = 10s;
    settings.idle_timeout = 10s;
    auto got = run_sync(read_stream(Client(settings), fake.base_url() + "/big"));
    ASSERT_FALSE(got.failure.has_value()) << got.failure->message;
    std::string joined;
    for (auto& p : got.pieces) joined += p;
    EXPECT_EQ(joined, body);
    // 256 KB in at most 64 pieces means 4096 bytes or more on average.
    EXPECT_LE(got.pieces.size(), 64u) << "pieces of " << body.size() / got.pieces.size() << " bytes on average";
}

TEST(ClientMultipart, parts_arrive_whole_with_their_names) {
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once. The line break and dashes imitate the start of a delimiter, which must not split the
    // part.
    std::string binary("\0\r\n--\xff", 6);
    const MultipartPart parts[] = {
        {"file", binary, "a \"b\".mp3", "audio/mpeg"},
        {"model", "whisper-1", std::nullopt, std::nullopt},
    };
    auto form = encode_multipart(parts);
    // The boundary differs from body to body, so it is read back from the content type; 9 is the
    // length of "boundary=".
    auto boundary = form.content_type.substr(form.content_type.find("boundary=") + 9);
    // Pins the exact bytes: quotes in a file name become %22, and a part without a file name or
    // type leaves those fields out.
    EXPECT_EQ(form.bytes,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a %22b%22.mp3\"\r\n"
              "Content-Type: audio/mpeg\r\n\r\n" + binary + "\r\n--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + boundary + "--\r\n");

    // The same form is then sent for real, to check that a receiver splits it back into the two
    // parts.
    FakeModelService fake;
    fake.script("/upload", ScriptedAnswer::json("{}"));
    auto answer = run_sync(Client(quick()).send(
        {Verb::post, fake.base_url() + "/upload", {{"Content-Type", form.content_type}}, form.bytes}));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 2u);
    EXPECT_EQ(sent[0].parts[0].data, binary);
    EXPECT_EQ(sent[0].parts[0].content_type, "audio/mpeg");
    EXPECT_EQ(sent[0].parts[1].data, "whisper-1");
}

TEST(ClientMultipart, each_body_gets_a_fresh_boundary) {
    const MultipartPart parts[] = {{"a", "x", std::nullopt, std::nullopt}};
    auto one = encode_multipart(parts);
    auto two = encode_multipart(parts);
    // The input is the same both times, so only the boundary can make the content types differ.
    EXPECT_NE(one.content_type, two.content_type);
}

}  // namespace
}  // namespace platform::http
