#pragma once
// A WebSocket database peer that works on bytes, for the framing tests: a loopback server that
// answers the upgrade by hand, records every frame the client sends exactly as it came, and lets
// the test decide what goes back, in any framing, correct or not. It never answers a client's
// Close or Ping by itself; it reads until the client sends a Close (then it closes the socket) or
// the client's side of the socket ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/surreal/value.hpp"

namespace platform::surreal::testing {

namespace opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace opcode

using MaskKey = std::array<std::uint8_t, 4>;

// A frame as the client sent it; the payload is unmasked.
struct SeenFrame {
    bool fin = false;
    std::uint8_t rsv = 0;  // the three reserved bits, RSV1 highest
    std::uint8_t opcode = 0;
    bool masked = false;
    MaskKey mask{};
    std::size_t extended_length_bytes = 0;  // 0, 2 or 8: how the length was written
    std::string payload;
};

// A frame for the peer to send. The length is written in its shortest form unless one is named;
// claimed_length writes another length than the payload's (a header for a message never sent).
struct Frame {
    enum class Length : std::uint8_t { Shortest, Bits16, Bits64 };

    std::uint8_t opcode = opcode::kBinary;
    std::string payload;
    bool fin = true;
    std::uint8_t rsv = 0;
    std::optional<MaskKey> mask;
    Length length = Length::Shortest;
    std::optional<std::uint64_t> claimed_length;
};

std::string frame_bytes(const Frame& frame);

// The CBOR answer {id, result} to a request.
std::string answer_bytes(const Value& id, const Value& result);

// Sec-WebSocket-Accept for a client's key.
std::string websocket_accept(std::string_view key);

// The value of an HTTP header in a request or response head, the name in any case, trimmed.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// The peer's side of one connection, for a script to write on.
class Link {
public:
    virtual ~Link() = default;
    virtual void send(std::string_view bytes) = 0;     // in one write
    virtual void dribble(std::string_view bytes) = 0;  // one byte per write
};

class RawWsPeer {
public:
    enum class Handshake : std::uint8_t { Accept, WrongAccept, Status200, NoProtocol };

    struct Options {
        Handshake handshake = Handshake::Accept;
        std::string after_101;  // written in the same write as the 101 response
    };

    // Called on the peer's thread for each request: a final binary frame that decodes as CBOR
    // (a request in fragments is only recorded).
    using Script = std::function<void(Link&, const Value& request)>;

    // Answers "echo" with its first parameter and anything else with NONE.
    static void echo(Link& link, const Value& request);

    RawWsPeer();
    explicit RawWsPeer(Options options, Script script = echo);
    explicit RawWsPeer(Script script);
    ~RawWsPeer();

    std::uint16_t port() const { return port_; }
    std::string address() const;

    // The upgrade requests, each up to and with its blank line.
    std::vector<std::string> upgrades() const;
    // Every frame the client sent, over all connections, in order.
    std::vector<SeenFrame> frames() const;
    // Connections that have ended: the client closed or reset its side, sent a Close, or sent a
    // frame the peer cannot read.
    std::size_t ended() const;

    // Waits until ready() holds, checked at every change the peer records; false after the limit.
    bool wait_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace platform::surreal::testing
