#pragma once
// WebSocket frames of a client (RFC 6455 §5), without extensions: the messages a server's bytes
// hold, and the masked frames a client sends. Reading takes every message a read brought in one
// pass, so a burst of answers reaches the waiters as one batch instead of one hand-off per frame.

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/surreal/error.hpp"
#include "received.hpp"

namespace platform::surreal::detail {

// Fresh mask keys from the system's random source, fetched in blocks.
class MaskKeys {
public:
    std::uint32_t next();

private:
    std::vector<std::uint32_t> keys_;
    std::size_t used_ = 0;
};

// Appends one masked frame holding `payload` whole.
void append_client_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t mask);

inline constexpr std::uint8_t kBinaryFrame = 0x2;
inline constexpr std::uint8_t kCloseFrame = 0x8;
inline constexpr std::uint8_t kPongFrame = 0xA;

class FrameReader {
public:
    explicit FrameReader(std::size_t max_message_bytes) : max_message_(max_message_bytes) {}

    // Where the next bytes read go; at least `kReadChunk` bytes. Views given by take() before
    // stay valid until the next call.
    std::span<char> space();
    void wrote(std::size_t n) { end_ += n; }

    // The bytes that arrived before the frames began (those read with the handshake).
    void preload(std::string_view bytes);

    // Every whole message in what has been read, in order, with the control frames' replies
    // (pongs, and a close after which nothing is read). A frame that breaks the protocol is an
    // error and ends the stream.
    std::expected<Received, Error> take(MaskKeys& masks);

    static constexpr std::size_t kReadChunk = 64 * 1024;

private:
    std::expected<void, Error> frame(Received& taken, MaskKeys& masks);

    std::size_t max_message_;
    std::string buffer_;
    std::size_t begin_ = 0;  // first byte not yet taken
    std::size_t end_ = 0;    // end of what was read
    // A message sent in fragments, gathered here; whole ones are kept until the next space().
    bool in_message_ = false;
    std::string gathering_;
    std::deque<std::string> gathered_;
};

}  // namespace platform::surreal::detail
