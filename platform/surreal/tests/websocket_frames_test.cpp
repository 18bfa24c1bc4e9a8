// The WebSocket wire as the client speaks it, byte for byte: its upgrade request and frames, how it
// reads answers framed every way the protocol allows, and how it fails on a peer that breaks it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fake_peer.hpp"
#include "hex.hpp"
#include "platform/surreal/cbor.hpp"
#include "platform/surreal/client.hpp"
#include "platform/text/base64.hpp"
#include "print.hpp"
#include "raw_ws_peer.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::frame_bytes;
using testing::header_value;
using testing::kRoot;
using testing::Link;
using testing::RawWsPeer;
using testing::run_async;
using testing::SeenFrame;
using Executor = asio::any_io_executor;
using Result = std::expected<Value, Error>;
namespace opcode = testing::opcode;

// Short enough that a client waiting on bytes that never come fails the test quickly.
const ClientOptions kQuick{.request_timeout = 2s};

// One request for `call_in_turn`, which sends these in the order given.
struct Call {
    std::string method;
    Array params;
};

// Connects and makes the calls one after another; a failed connect is every call's result.
std::vector<Result> call_in_turn(const RawWsPeer& peer, std::vector<Call> calls) {
    // Each call is awaited before the next is sent, so at most one request is open at a time.
    // There is one result per call even when connecting failed, so tests may index the results by
    // call. The client is gone by the time they are returned.
    return run_async([&](Executor ex) -> asio::awaitable<std::vector<Result>> {
        std::vector<Result> results;
        auto client = co_await Client::connect(ex, peer.address(), kRoot, kQuick);
        for (auto& call : calls) {
            if (!client) {
                results.emplace_back(std::unexpected(client.error()));
                continue;
            }
            results.push_back(co_await client->call(call.method, call.params));
        }
        co_return results;
    });
}

// Gives nothing while no such frame has arrived, so it can serve as the condition of `wait_until`.
std::optional<SeenFrame> first_frame_of(const RawWsPeer& peer, std::uint8_t code) {
    for (auto& frame : peer.frames()) {
        if (frame.opcode == code) return frame;
    }
    return std::nullopt;
}

std::string lower(std::string text) {
    // `tolower` is undefined for negative values, which a plain `char` may hold, hence the cast to
    // unsigned first.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- the fixture itself, against the examples of RFC 6455 ----

TEST(RawWsPeer, builds_frames_as_the_websocket_rfc_shows_them) {
    // 0x81 is the final bit 0x80 plus opcode 1 for text, and 0x05 is the payload length.
    EXPECT_EQ(frame_bytes({.opcode = opcode::kText, .payload = "Hello"}), "\x81\x05Hello");
    // The mask bit turns length 5 into 0x85, the four key bytes follow, and each payload byte is
    // XORed with the key in turn: 'H' is 0x48, and 0x48 ^ 0x37 = 0x7f.
    EXPECT_EQ(frame_bytes({.opcode = opcode::kText, .payload = "Hello", .mask = testing::MaskKey{0x37, 0xfa, 0x21, 0x3d}}),
              std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
    EXPECT_EQ(frame_bytes({.opcode = opcode::kText, .payload = "Hel", .fin = false}), "\x01\x03Hel");
    EXPECT_EQ(frame_bytes({.opcode = opcode::kContinuation, .payload = "lo"}), std::string("\x80\x02lo", 4));
    // 256 no longer fits the 7-bit length, so 0x7e announces two length bytes, 0x01 0x00. The
    // literal holds a zero byte, so its size must be given or the string would stop there.
    EXPECT_EQ(frame_bytes({.payload = std::string(256, 'a')}).substr(0, 4), std::string("\x82\x7e\x01\x00", 4));
    EXPECT_EQ(frame_bytes({.payload = std::string(65536, 'a')}).substr(0, 10),
              std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    // Forces the longest form for a length of 2. The expected literal is split before "ab" because
    // both letters are hex digits and would otherwise be read as part of `\x02`.
    EXPECT_EQ(frame_bytes({.payload = "ab", .length = Frame::Length::Bits64}),
              std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x00\x02" "ab", 12));
    // Reserved bits of 4 add 0x40 to 0x82, giving 0xc2. The claimed length of 2^62 is written
    // although no payload follows, which the oversized-message case further down relies on.
    EXPECT_EQ(frame_bytes({.payload = "", .rsv = 4, .claimed_length = 1ull << 62}),
              std::string("\xc2\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10));
}

TEST(RawWsPeer, accepts_a_key_as_the_websocket_rfc_shows) {
    EXPECT_EQ(testing::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- what the client sends ----

TEST(WebSocketHandshake, asks_for_the_rpc_path_and_the_cbor_subprotocol_with_a_fresh_key) {
    RawWsPeer peer;
    auto results = call_in_turn(peer, {{"ping", {}}});
    ASSERT_TRUE(results[0]) << results[0].error().debug();
    auto upgrades = peer.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    const std::string& head = upgrades[0];
    EXPECT_TRUE(head.starts_with("GET /rpc HTTP/1.1\r\n")) << head;
    EXPECT_EQ(header_value(head, "Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(header_value(head, "Sec-WebSocket-Protocol"), "cbor");
    EXPECT_EQ(header_value(head, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(lower(header_value(head, "Upgrade").value_or("")), "websocket");
    // `Connection` may list several tokens, so the word is searched for and not compared with the
    // whole value.
    EXPECT_NE(lower(header_value(head, "Connection").value_or("")).find("upgrade"), std::string::npos) << head;
    auto key = text::base64_decode(header_value(head, "Sec-WebSocket-Key").value_or(""));
    ASSERT_TRUE(key) << head;
    // The protocol asks for a key of 16 bytes, counted after Base64 decoding.
    EXPECT_EQ(key->size(), 16u);
}

// Fifty calls over one connection make it possible to compare frames with each other as well as
// checking each by itself.
TEST(WebSocketFrames, every_request_is_one_final_masked_binary_frame_of_its_cbor) {
    RawWsPeer peer;
    constexpr int kCalls = 50;
    std::vector<Call> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back({"echo", {Value(i)}});
    auto results = call_in_turn(peer, calls);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().debug();
        EXPECT_EQ(*results[i], Value(i));
    }
    auto frames = peer.frames();
    // One frame per call, so no request was split and no other frame was sent in between. It also
    // guards the indexing below.
    ASSERT_EQ(frames.size(), std::size_t{kCalls});
    std::set<testing::MaskKey> keys;
    std::set<std::int64_t> ids;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        const auto& frame = frames[i];
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.rsv, 0);
        EXPECT_EQ(frame.opcode, opcode::kBinary);
        EXPECT_TRUE(frame.masked);
        keys.insert(frame.mask);
        auto request = cbor::decode(frame.payload);
        ASSERT_TRUE(request) << request.error().debug();
        EXPECT_EQ((*request)["method"], Value("echo"));
        EXPECT_EQ((*request)["params"], Value(Array{Value(i)}));
        ASSERT_TRUE((*request)["id"].as_int());
        ids.insert(*(*request)["id"].as_int());
    }
    // Only asks for more than one key, because keys picked at random may repeat. The ids below
    // must all differ, as answers are matched to callers by id.
    EXPECT_GT(keys.size(), 1u) << "every frame had the same mask key";
    EXPECT_EQ(ids.size(), std::size_t{kCalls});
}

// Up to 125 the length sits in the second header byte; from 126 to 65535 it takes two more bytes,
// and beyond that eight.
std::size_t shortest_extended_length(std::size_t payload) { return payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8; }

TEST(WebSocketFrames, a_long_request_is_still_one_frame_with_its_length_in_the_shortest_form) {
    RawWsPeer peer;
    const std::vector<std::size_t> sizes{10, 200, 70000};
    std::vector<Call> calls;
    for (auto size : sizes) calls.push_back({"echo", {std::string(size, 'r')}});
    auto results = call_in_turn(peer, calls);
    auto frames = peer.frames();
    // Must hold before `frames[i]` is used, since a fragmented request would shift the later
    // frames.
    ASSERT_EQ(frames.size(), sizes.size()) << "a request came in fragments";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_TRUE(results[i]) << results[i].error().debug();
        EXPECT_EQ(*results[i], Value(std::string(sizes[i], 'r')));
        EXPECT_TRUE(frames[i].fin);
        EXPECT_TRUE(frames[i].masked);
        // The expected form comes from the size of the frame's payload, not from `sizes[i]`,
        // because the CBOR message adds its keys, id and method around the text.
        EXPECT_EQ(frames[i].extended_length_bytes, shortest_extended_length(frames[i].payload.size()));
    }
}

// ---- how the client reads ----

// Holds the first `count` requests, then answers them all in reverse order in one go.
RawWsPeer::Script answer_together(std::size_t count, bool dribble) {
    // The waiting requests live inside the closure, which is why it is `mutable`. Nothing is
    // answered until `count` requests are open at once, so a client that sent them one by one
    // would run into its request timeout.
    return [count, dribble, waiting = std::vector<Value>{}](Link& link, const Value& request) mutable {
        waiting.push_back(request);
        if (waiting.size() < count) return;
        std::string bytes;
        // The last request is answered first, so a client that paired answers with callers by
        // order would hand out wrong values.
        for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
            bytes += frame_bytes({.payload = testing::answer_bytes((*it)["id"], (*it)["params"][std::size_t{0}])});
        // Cleared before sending, so that further requests start a new group.
        waiting.clear();
        dribble ? link.dribble(bytes) : link.send(bytes);
    };
}

void expect_each_caller_gets_its_own_answer(bool dribble) {
    constexpr std::size_t kCalls = 16;
    RawWsPeer peer(answer_together(kCalls, dribble));
    auto results = run_async([&](Executor ex) -> asio::awaitable<std::vector<Result>> {
        auto client = co_await Client::connect(ex, peer.address(), kRoot, kQuick);
        // A failed connect gives a single result, so the size check below stops the test and
        // prints that error.
        if (!client) co_return std::vector<Result>{std::unexpected(client.error())};
        std::vector<asio::awaitable<Result>> calls;
        for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(client->call("echo", {"answer " + std::to_string(i)}));
        // An awaitable does not run until it is started. `gather` starts them all before waiting,
        // which the script needs, and returns results in the order of `calls`, whatever order the
        // answers came in.
        co_return co_await testing::gather(ex, std::move(calls));
    });
    ASSERT_EQ(results.size(), kCalls) << results[0].error().debug();
    for (std::size_t i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().debug();
        EXPECT_EQ(*results[i], Value("answer " + std::to_string(i)));
    }
}

// One read may bring several frames, so the client must go on parsing what is left after the
// first.
TEST(WebSocketFrames, answers_arriving_in_one_write_each_reach_their_caller) {
    expect_each_caller_gets_its_own_answer(false);
}

// A read may end inside a frame header or a payload, so the client must keep the partial bytes
// until the rest arrives.
TEST(WebSocketFrames, answers_arriving_one_byte_at_a_time_each_reach_their_caller) {
    expect_each_caller_gets_its_own_answer(true);
}

TEST(WebSocketFrames, a_fragmented_answer_is_read_whole_and_a_ping_between_fragments_is_ponged) {
    const std::string ping = "are you there?";
    RawWsPeer peer([&](Link& link, const Value& request) {
        auto answer = testing::answer_bytes(request["id"], request["params"][std::size_t{0}]);
        // The cuts at bytes 3 and 8 fall inside the CBOR, so no fragment can be decoded alone.
        // Only the first fragment carries the binary opcode, and only the last is final. The ping
        // in the middle must neither end the message nor become part of it.
        link.send(frame_bytes({.payload = answer.substr(0, 3), .fin = false}) +
                  frame_bytes({.opcode = opcode::kPing, .payload = ping}) +
                  frame_bytes({.opcode = opcode::kContinuation, .payload = answer.substr(3, 5), .fin = false}) +
                  frame_bytes({.opcode = opcode::kContinuation, .payload = answer.substr(8)}));
    });
    const std::string value = "an answer in three fragments";
    auto results = call_in_turn(peer, {{"echo", {value}}});
    ASSERT_TRUE(results[0]) << results[0].error().debug();
    EXPECT_EQ(*results[0], Value(value));
    // The answer can reach the caller before the peer has recorded the pong, so the test waits for
    // it.
    ASSERT_TRUE(peer.wait_until([&] { return first_frame_of(peer, opcode::kPong).has_value(); }));
    auto pong = *first_frame_of(peer, opcode::kPong);
    EXPECT_TRUE(pong.fin);
    EXPECT_EQ(pong.rsv, 0);
    EXPECT_TRUE(pong.masked);
    // A pong must repeat the payload of the ping it answers.
    EXPECT_EQ(pong.payload, ping);
}

// Answers "sized" [n] with a text of x's whose answer message is n bytes long; counts the
// sizes it could not hit.
RawWsPeer::Script answer_of_the_size_asked(std::atomic<int>& missed) {
    return [&missed](Link& link, const Value& request) {
        const auto size = static_cast<std::size_t>(request["params"][std::size_t{0}].as_int().value_or(0));
        std::size_t text = size;
        std::string answer;
        // Each try corrects the text by the amount the message missed. One correction may not do,
        // since a shorter text can have a shorter CBOR length header. For 65536, the first try has
        // a 5-byte header; the shortened text needs only 3, so the message comes out at 65534, and
        // the next try adds the missing 2.
        for (int tries = 0; tries < 8; ++tries) {
            answer = testing::answer_bytes(request["id"], std::string(text, 'x'));
            if (answer.size() == size) break;
            text = text + size - answer.size();
        }
        // Counted here and checked by the test at the end, because a message of another size could
        // pass without reaching the intended length form.
        if (answer.size() != size) ++missed;
        link.send(frame_bytes({.payload = answer}));
    };
}

TEST(WebSocketFrames, reads_every_length_form_on_both_sides_of_its_bounds) {
    std::atomic<int> missed{0};
    RawWsPeer peer(answer_of_the_size_asked(missed));
    // 125 is the last size of the 7-bit form and 126 the first with two length bytes; 65535 is the
    // last of those and 65536 the first with eight.
    const std::vector<std::int64_t> sizes{125, 126, 65535, 65536, 70000};
    std::vector<Call> calls;
    for (auto size : sizes) calls.push_back({"sized", {Value(size)}});
    auto results = call_in_turn(peer, calls);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_TRUE(results[i]) << results[i].error().debug();
        const std::string* text = results[i]->as_text();
        ASSERT_TRUE(text);
        // The id and the keys take the rest of the message.
        EXPECT_GT(text->size(), static_cast<std::size_t>(sizes[i]) - 20);
        EXPECT_EQ(text->find_first_not_of('x'), std::string::npos);
    }
    EXPECT_EQ(missed, 0);
}

TEST(WebSocketFrames, a_ping_right_behind_the_101_is_ponged_and_the_connection_works) {
    // These bytes go out right after the response head and may arrive in the same read, so the
    // client must treat what follows the head as frames and not discard it.
    RawWsPeer peer(RawWsPeer::Options{.after_101 = frame_bytes({.opcode = opcode::kPing, .payload = "early"})});
    // Stays false if connecting fails, so the assertion on it stops the test before the pong is
    // dereferenced.
    bool ponged = false;
    auto result = run_async([&](Executor ex) -> asio::awaitable<Result> {
        auto client = co_await Client::connect(ex, peer.address(), kRoot, kQuick);
        if (!client) co_return std::unexpected(client.error());
        // The pong must come without a request to carry it along.
        ponged = peer.wait_until([&] { return first_frame_of(peer, opcode::kPong).has_value(); });
        Array params{Value("after the ping")};  // not inside the co_await: g++ 12 cannot keep its array there
        co_return co_await client->call("echo", std::move(params));
    });
    ASSERT_TRUE(ponged);
    auto pong = *first_frame_of(peer, opcode::kPong);
    EXPECT_TRUE(pong.fin);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, "early");
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, Value("after the ping"));
}

// ---- a peer that ends the connection or breaks the protocol ----

TEST(WebSocketFrames, a_close_from_the_database_fails_the_request_and_is_answered_with_a_close) {
    RawWsPeer peer([](Link& link, const Value&) {
        // A close payload begins with the status code in network byte order: 0x03e8 is 1000.
        link.send(frame_bytes({.opcode = opcode::kClose, .payload = "\x03\xe8"}));  // 1000, normal
    });
    auto results = call_in_turn(peer, {{"echo", {"never answered"}}});
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().kind, ErrorKind::Connection);
    EXPECT_EQ(results[0].error().display(), "The database closed the connection");
    // Waiting for the connection to end means that the client's last frame has had its chance to
    // arrive before the frames are searched.
    ASSERT_TRUE(peer.wait_until([&] { return peer.ended() == 1; }));
    auto close = first_frame_of(peer, opcode::kClose);
    ASSERT_TRUE(close) << "the client closed the socket without a Close frame";
    EXPECT_TRUE(close->fin);
    EXPECT_TRUE(close->masked);
    // A reply to a close may leave the status out or send the same one back; both are accepted.
    EXPECT_TRUE(close->payload.empty() || close->payload.starts_with("\x03\xe8")) << testing::to_hex(close->payload);
}

struct Violation {
    std::string name;
    // What the peer sends instead of the answer to the request.
    std::function<std::string(const Value& request)> bytes;
    // The exact text expected after the common prefix of the error.
    std::string reason;
};

// The correct answer to the request. Cases built on it are wrong in their framing alone, so a
// client that overlooked the fault would succeed and fail the test.
std::string answer_to(const Value& request) {
    return testing::answer_bytes(request["id"], request["params"][std::size_t{0}]);
}

// The names become parts of test names, so they must be unique and use only letters, digits and
// underscores. Sizes sit just past a limit where one applies: a control frame may hold 125 bytes,
// so the long ping has 126. The oversized message sends only a header, so the client has to refuse
// it by the claimed length without waiting for a payload.
const std::vector<Violation> kViolations{
    {"masked_frame",
     [](const Value& r) { return frame_bytes({.payload = answer_to(r), .mask = testing::MaskKey{1, 2, 3, 4}}); },
     "a masked frame"},
    {"reserved_bit", [](const Value& r) { return frame_bytes({.payload = answer_to(r), .rsv = 4}); },
     "reserved bits set"},
    {"unknown_opcode", [](const Value& r) { return frame_bytes({.opcode = 3, .payload = answer_to(r)}); },
     "unknown opcode 3"},
    {"long_ping", [](const Value&) { return frame_bytes({.opcode = opcode::kPing, .payload = std::string(126, 'p')}); },
     "a control frame of 126 bytes"},
    {"fragmented_ping",
     [](const Value&) { return frame_bytes({.opcode = opcode::kPing, .payload = "p", .fin = false}); },
     "a fragmented control frame"},
    {"lone_continuation",
     [](const Value& r) { return frame_bytes({.opcode = opcode::kContinuation, .payload = answer_to(r)}); },
     "a continuation with no message begun"},
    {"message_inside_a_message",
     [](const Value& r) {
         auto answer = answer_to(r);
         // The second frame has the binary opcode where only a continuation, or a control frame,
         // may follow an unfinished message.
         return frame_bytes({.payload = answer.substr(0, 3), .fin = false}) + frame_bytes({.payload = answer});
     },
     "a new message before the last one ended"},
    // Valid UTF-8, as a server speaking JSON would send: refused for being text, not for its bytes.
    {"text_message", [](const Value&) { return frame_bytes({.opcode = opcode::kText, .payload = R"({"id":1})"}); },
     "a text message"},
    {"oversized_message", [](const Value&) { return frame_bytes({.claimed_length = 1ull << 62}); },
     "a message of more than 536870912 bytes"},
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Violation& violation, std::ostream* os) { *os << violation.name; }

class WebSocketProtocolViolation : public ::testing::TestWithParam<Violation> {};

// The second call is there to show the lasting effect: after the violation the ping must fail with
// the same message, and the peer must see its connection end.
TEST_P(WebSocketProtocolViolation, fails_the_request_and_closes_the_connection) {
    const Violation& violation = GetParam();
    RawWsPeer peer([&](Link& link, const Value& request) { link.send(violation.bytes(request)); });
    auto results = call_in_turn(peer, {{"echo", {"the answer"}}, {"ping", {}}});
    // Evaluated only on failure. The bytes are rebuilt from an empty request, so an answer in them
    // lacks the id and value that were really sent.
    ASSERT_FALSE(results[0]) << "the client took " << testing::to_hex(violation.bytes(Object{}));
    EXPECT_EQ(results[0].error().kind, ErrorKind::Protocol) << results[0].error().debug();
    EXPECT_EQ(results[0].error().display(), "The database broke the WebSocket protocol: " + violation.reason);
    ASSERT_FALSE(results[1]) << "the connection stayed open";
    EXPECT_EQ(results[1].error().display(), results[0].error().display());
    EXPECT_TRUE(peer.wait_until([&] { return peer.ended() == 1; })) << "the client kept its socket open";
}

// Has to stay below `kViolations`: globals of one source file are initialised in order, and
// `ValuesIn` copies the table at this point.
INSTANTIATE_TEST_SUITE_P(Cases, WebSocketProtocolViolation, ::testing::ValuesIn(kViolations),
                         [](const auto& each) { return each.param.name; });

// ---- handshakes the client refuses ----

TEST(WebSocketHandshake, a_response_that_does_not_switch_protocols_properly_fails_connect) {
    using Handshake = RawWsPeer::Handshake;
    for (auto handshake : {Handshake::WrongAccept, Handshake::Status200}) {
        SCOPED_TRACE(static_cast<int>(handshake));
        // Each kind of handshake gets its own peer, so the port in the expected message changes
        // with every round.
        RawWsPeer peer(RawWsPeer::Options{.handshake = handshake});
        auto results = call_in_turn(peer, {{"ping", {}}});
        ASSERT_FALSE(results[0]);
        EXPECT_EQ(results[0].error().kind, ErrorKind::Connection);
        const std::string prefix =
            "Cannot connect to the database at 127.0.0.1:" + std::to_string(peer.port()) + ": WebSocket handshake failed";
        // Only the beginning is compared, because what follows depends on how the handshake
        // failed.
        EXPECT_TRUE(results[0].error().display().starts_with(prefix)) << results[0].error().display();
    }
}

// The server does switch protocols here but names no subprotocol. The client must refuse by
// itself, with a message of its own in place of the "WebSocket handshake failed" text above.
TEST(WebSocketHandshake, a_101_without_the_cbor_subprotocol_fails_connect) {
    RawWsPeer peer(RawWsPeer::Options{.handshake = RawWsPeer::Handshake::NoProtocol});
    auto results = call_in_turn(peer, {{"ping", {}}});
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().kind, ErrorKind::Connection);
    EXPECT_EQ(results[0].error().display(), "Cannot connect to the database at 127.0.0.1:" +
                                                std::to_string(peer.port()) +
                                                ": the server did not accept the cbor subprotocol");
}

}  // namespace
}  // namespace platform::surreal
