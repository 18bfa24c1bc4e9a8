/*
 * Parses the frames a WebSocket server sends and builds the masked frames a client sends. Bytes
 * enter through space() and wrote(), or through preload() after the handshake; take() then runs
 * frame() until no whole frame is left. Two offsets into one buffer mark what is still untaken, so
 * a partial frame waits there for more bytes. Messages leave as views into that buffer or into
 * gathered fragments, and the next space() ends their life. Replies to pings and closes are
 * collected here, not sent.
 */
#include "websocket_frames.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace platform::surreal::detail {

namespace {

constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kIdleBufferBytes = 2 * FrameReader::kReadChunk;  // kept between large messages

Error broken(std::string_view reason) {
    return Error::protocol(fmt::format("The database broke the WebSocket protocol: {}", reason));
}

// Text (0x1) counts as known because frame() refuses it with a reason of its own.
bool known_opcode(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

// XORs eight bytes at a time with the key laid down twice. Eight is a multiple of four, so the
// tail still finds its key byte with i % 4: of 11 bytes, the last three use key[0] to key[2].
// memcpy keeps the key in the byte order append_client_frame() writes, whatever the machine's
// endianness.
void mask_into(char* out, std::string_view payload, std::uint32_t mask) {
    unsigned char key[4];
    std::memcpy(key, &mask, 4);
    std::uint64_t wide;
    std::memcpy(&wide, key, 4);
    std::memcpy(reinterpret_cast<char*>(&wide) + 4, key, 4);
    std::size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, payload.data() + i, 8);
        word ^= wide;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < payload.size(); ++i) out[i] = static_cast<char>(payload[i] ^ key[i % 4]);
}

}  // namespace

std::uint32_t MaskKeys::next() {
    // Both are zero at first, so the first call fills the block too.
    if (used_ == keys_.size()) {
        keys_.resize(256);
        auto* bytes = reinterpret_cast<unsigned char*>(keys_.data());
        if (RAND_bytes(bytes, static_cast<int>(keys_.size() * sizeof(std::uint32_t))) != 1) {
            std::random_device device;
            for (auto& key : keys_) key = device();
        }
        used_ = 0;
    }
    return keys_[used_++];
}

void append_client_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t mask) {
    const std::size_t n = payload.size();
    char head[14];
    std::size_t size = 0;
    head[size++] = static_cast<char>(0x80 | opcode);
    if (n < 126) {
        head[size++] = static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        // A payload of 300 bytes (0x012C) gives 0xFE 0x01 0x2C, high byte first.
        head[size++] = static_cast<char>(0x80 | 126);
        head[size++] = static_cast<char>(n >> 8);
        head[size++] = static_cast<char>(n);
    } else {
        head[size++] = static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) head[size++] = static_cast<char>(std::uint64_t{n} >> shift);
    }
    std::memcpy(head + size, &mask, 4);
    size += 4;
    const auto at = out.size();
    // Growing `out` may move its storage, so `payload` must not point into it.
    out.resize(at + size + n);
    std::memcpy(out.data() + at, head, size);
    mask_into(out.data() + at + size, payload, mask);
}

void FrameReader::preload(std::string_view bytes) {
    auto room = space();
    if (room.size() < bytes.size()) {
        buffer_.resize(end_ + bytes.size());
        room = std::span<char>(buffer_.data() + end_, bytes.size());
    }
    std::memcpy(room.data(), bytes.data(), bytes.size());
    wrote(bytes.size());
}

std::span<char> FrameReader::space() {
    gathered_.clear();
    const std::size_t kept = end_ - begin_;
    if (kept == 0 && buffer_.size() > kIdleBufferBytes) {
        std::string().swap(buffer_);  // a large message is gone: its buffer goes with it
    } else if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
    }
    begin_ = 0;
    end_ = kept;
    // Doubling limits the copying while a large frame arrives over many reads: with 10 bytes kept
    // in a 64 KiB buffer, it grows to 128 KiB, not by 10 bytes.
    if (buffer_.size() < end_ + kReadChunk) buffer_.resize(std::max(end_ + kReadChunk, 2 * buffer_.size()));
    return {buffer_.data() + end_, buffer_.size() - end_};
}

std::expected<Received, Error> FrameReader::take(MaskKeys& masks) {
    Received taken;
    while (!taken.closed) {
        const std::size_t before = begin_;
        if (auto result = frame(taken, masks); !result) return std::unexpected(std::move(result.error()));
        // A taken frame moves begin_ by at least its two header bytes.
        if (begin_ == before) break;  // no whole frame left
    }
    return taken;
}

// Takes one frame when it is whole; a broken header fails as soon as it is read.
std::expected<void, Error> FrameReader::frame(Received& taken, MaskKeys& masks) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    const std::size_t available = end_ - begin_;
    if (available < 2) return {};
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    if (p[1] & 0x80) return std::unexpected(broken("a masked frame"));
    if (p[0] & 0x70) return std::unexpected(broken("reserved bits set"));
    if (!known_opcode(opcode)) return std::unexpected(broken(fmt::format("unknown opcode {}", opcode)));
    if (opcode == 0x1) return std::unexpected(broken("a text message"));

    std::size_t head = 2;
    std::uint64_t length = p[1] & 0x7F;
    if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        // begin_ has not moved, so the next call parses this header again from its first byte.
        if (available < head + bytes) return {};
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | p[head + i];
        head += bytes;
    }
    const bool control = opcode >= 0x8;
    if (control && !fin) return std::unexpected(broken("a fragmented control frame"));
    if (control && length > kMaxControlPayload)
        return std::unexpected(broken(fmt::format("a control frame of {} bytes", length)));
    // Control frames pass this check and the next, since they may come between the fragments of a
    // message.
    if (opcode == 0x0 && !in_message_) return std::unexpected(broken("a continuation with no message begun"));
    if (opcode == 0x2 && in_message_) return std::unexpected(broken("a new message before the last one ended"));
    const std::uint64_t so_far = opcode == 0x0 ? gathering_.size() : 0;
    // Adding a 64-bit length from the wire could overflow; the subtraction cannot wrap, as
    // gathering_ never exceeds max_message_. With a limit of 100 and 60 gathered, 40 more pass and
    // 41 fail, before the payload is waited for.
    if (!control && length > max_message_ - so_far)
        return std::unexpected(broken(fmt::format("a message of more than {} bytes", max_message_)));

    if (available - head < length) return {};
    const std::string_view payload(buffer_.data() + begin_ + head, length);
    begin_ += head + length;
    switch (opcode) {
        case 0x2:
            if (fin) {
                taken.messages.push_back(payload);
            } else {
                in_message_ = true;
                gathering_.assign(payload);
            }
            break;
        case 0x0:
            gathering_.append(payload);
            if (fin) {
                in_message_ = false;
                // A deque leaves its elements in place as it grows, so views of earlier messages
                // stay valid. In a vector, a short string that holds its characters inside itself
                // would move and leave its view dangling.
                gathered_.push_back(std::move(gathering_));
                gathering_.clear();
                taken.messages.push_back(gathered_.back());
            }
            break;
        // A payload under two bytes holds no status code, so its reply is empty.
        case 0x8:
            // The reply repeats the status code; what follows the frame is not read.
            append_client_frame(taken.replies, kCloseFrame, payload.substr(0, payload.size() >= 2 ? 2 : 0),
                                masks.next());
            taken.closed = true;
            begin_ = end_;
            break;
        case 0x9:
            append_client_frame(taken.replies, kPongFrame, payload, masks.next());
            break;
        default:  // a pong: nothing to do
            break;
    }
    return {};
}

}  // namespace platform::surreal::detail
