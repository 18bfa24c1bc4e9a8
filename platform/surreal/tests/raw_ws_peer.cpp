/*
 * One background thread runs an io_context that accepts loopback connections and serves each in
 * its own coroutine: read the upgrade, answer it, then read frames until a Close, a failed read or
 * an oversized header. Each frame is recorded, and a final binary one that decodes as CBOR goes to
 * the script, which writes its reply through a Link before the next frame is read. The upgrades,
 * frames and ended count in State are shared with the test's thread under one mutex; record()
 * changes them and wakes wait_until().
 */
#include "raw_ws_peer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "platform/surreal/cbor.hpp"
#include "platform/text/base64.hpp"

namespace platform::surreal::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string frame_bytes(const Frame& frame) {
    using Length = Frame::Length;
    // A claimed length changes the header only; the payload still goes out whole, however long it
    // is.
    const std::uint64_t n = frame.claimed_length.value_or(frame.payload.size());
    Length length = frame.length;
    // 125 fits the seven-bit field, 126 needs two more bytes and 65536 needs eight. From here on
    // Shortest means the seven-bit form. A form the test names is kept even when a shorter one
    // would do: five bytes as Bits16 are written 126, 0, 5.
    if (length == Length::Shortest) length = n < 126 ? Length::Shortest : n <= 0xFFFF ? Length::Bits16 : Length::Bits64;
    const int mask_bit = frame.mask ? 0x80 : 0;
    std::string out;
    // A final binary frame without reserved bits gives 0x82.
    out += static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv & 0x7) << 4 | (frame.opcode & 0xF));
    if (length == Length::Shortest) {
        out += static_cast<char>(mask_bit | static_cast<int>(n));
    } else {
        const int width = length == Length::Bits16 ? 2 : 8;
        out += static_cast<char>(mask_bit | (width == 2 ? 126 : 127));
        // Highest byte first, as WebSocket requires: 300 in two bytes is 01 2C.
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
    }
    std::string payload = frame.payload;
    if (frame.mask) {
        for (auto byte : *frame.mask) out += static_cast<char>(byte);
        // The key repeats every four bytes, so payload byte 5 is combined with key byte 1.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ (*frame.mask)[i % 4]);
    }
    return out + payload;
}

std::string answer_bytes(const Value& id, const Value& result) {
    return cbor::encode(Object{{"id", id}, {"result", result}});
}

std::string websocket_accept(std::string_view key) {
    // RFC 6455 fixes this suffix; a client computes the same SHA-1 over the key it sent and
    // compares the Base64 text.
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return std::string(s);
    };
    std::size_t start = head.find("\r\n");  // past the request or status line
    // start stands on the line break before each line. On a last line without a break, end is
    // npos: substr then takes the rest and the loop stops. The first header that matches wins.
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == lower(name))
            return trim(line.substr(colon + 1));
        start = end;
    }
    return std::nullopt;
}

struct RawWsPeer::State {
    asio::io_context io;  // first: destroyed last, with the connections parked in it
    Options options;
    Script script;
    std::optional<tcp::acceptor> acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Grows with every recorded change, so a waiter can tell that something happened since it last
    // looked.
    std::uint64_t changes = 0;
    std::vector<std::string> upgrades;
    std::vector<SeenFrame> frames;
    std::size_t ended = 0;

    template <class F>
    void record(F&& change) {
        {
            // The change runs with the mutex held, so it must not call upgrades(), frames() or
            // ended(), which lock it too.
            std::lock_guard lock(mutex);
            change();
            ++changes;
        }
        changed.notify_all();
    }
};

namespace {

using State = RawWsPeer::State;
// Failures come back as the first element of the result instead of being thrown, so a client that
// disconnects simply ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// More than any test sends; a header claiming more ends the connection.
constexpr std::uint64_t kMaxReadablePayload = 1u << 26;

// Writes block the peer's thread, so bytes leave in the order the script sends them, and no other
// connection advances meanwhile. It refers to the socket in serve() and must not be kept after the
// script returns.
class SocketLink final : public Link {
public:
    explicit SocketLink(tcp::socket& socket) : socket_(socket) {}

    void send(std::string_view bytes) override {
        // A failed write is not reported here.
        boost::system::error_code ignored;
        asio::write(socket_, asio::buffer(bytes), ignored);
    }

    void dribble(std::string_view bytes) override {
        for (char byte : bytes) {
            boost::system::error_code ec;
            asio::write(socket_, asio::buffer(&byte, 1), ec);
            if (ec) return;
        }
    }

private:
    tcp::socket& socket_;
};

std::string handshake_response(const RawWsPeer::Options& options, std::string_view request) {
    using Handshake = RawWsPeer::Handshake;
    // This answer carries neither an accept value nor after_101.
    if (options.handshake == Handshake::Status200) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string key = header_value(request, "Sec-WebSocket-Key").value_or("");
    // Hashing a changed key yields a well-formed accept value that does not match the client's.
    if (options.handshake == Handshake::WrongAccept) key += "x";
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n";
    if (options.handshake != Handshake::NoProtocol) response += "Sec-WebSocket-Protocol: cbor\r\n";
    return response + "\r\n" + options.after_101;
}

// The next n bytes of the connection, from what was read ahead first.
asio::awaitable<std::optional<std::string>> take(tcp::socket& socket, std::string& buffer, std::size_t n) {
    // A read may bring more than was asked for; the surplus stays in the buffer for the next call.
    // With one byte buffered and four wanted, it waits for at least three.
    if (buffer.size() < n) {
        auto [ec, got] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                   asio::transfer_at_least(n - buffer.size()), kTuple);
        if (ec) co_return std::nullopt;
    }
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    co_return out;
}

asio::awaitable<std::optional<SeenFrame>> read_frame(tcp::socket& socket, std::string& buffer) {
    auto head = co_await take(socket, buffer, 2);
    if (!head) co_return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>((*head)[0]);
    const auto b1 = static_cast<std::uint8_t>((*head)[1]);
    SeenFrame frame{.fin = (b0 & 0x80) != 0,
                    .rsv = static_cast<std::uint8_t>(b0 >> 4 & 0x7),
                    .opcode = static_cast<std::uint8_t>(b0 & 0xF),
                    .masked = (b1 & 0x80) != 0};
    std::uint64_t length = b1 & 0x7F;
    // 126 and 127 are markers for a length in the next two or eight bytes; smaller values are the
    // length itself.
    if (length >= 126) {
        frame.extended_length_bytes = length == 126 ? 2 : 8;
        auto extended = co_await take(socket, buffer, frame.extended_length_bytes);
        if (!extended) co_return std::nullopt;
        length = 0;
        for (unsigned char c : *extended) length = length << 8 | c;
    }
    // Checked before the payload is read, so a huge claimed length never makes the peer wait for
    // it or buffer it.
    if (length > kMaxReadablePayload) co_return std::nullopt;
    if (frame.masked) {
        auto key = co_await take(socket, buffer, 4);
        if (!key) co_return std::nullopt;
        std::ranges::copy(*key, frame.mask.begin());
    }
    auto payload = co_await take(socket, buffer, length);
    if (!payload) co_return std::nullopt;
    for (std::size_t i = 0; i < payload->size(); ++i)
        (*payload)[i] = static_cast<char>((*payload)[i] ^ (frame.masked ? frame.mask[i % 4] : 0));
    frame.payload = std::move(*payload);
    co_return frame;
}

asio::awaitable<void> serve(State* state, tcp::socket socket) {
    // Without this, the single bytes of dribble() could be held back and merged into larger
    // segments.
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    // The read may run past the blank line; n counts up to and with it, and whatever follows stays
    // in the buffer as the start of the first frame.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
    if (!ec) {
        std::string upgrade = buffer.substr(0, n);
        buffer.erase(0, n);
        // Recorded before the response is sent, so a client that has seen the 101 finds its
        // request in upgrades(). Frames are likewise recorded before the script answers them.
        state->record([&] { state->upgrades.push_back(upgrade); });
        SocketLink link(socket);
        link.send(handshake_response(state->options, upgrade));
        while (auto frame = co_await read_frame(socket, buffer)) {
            state->record([&] { state->frames.push_back(*frame); });
            // A server closes the TCP connection first; a client waits for it.
            if (frame->opcode == opcode::kClose) break;
            if (frame->opcode != opcode::kBinary || !frame->fin) continue;
            if (auto request = cbor::decode(frame->payload)) state->script(link, *request);
        }
    }
    boost::system::error_code ignored;
    // Closed before ended is raised, so a test that sees the count knows this socket is already
    // shut.
    socket.close(ignored);
    state->record([&] { ++state->ended; });
}

asio::awaitable<void> accept_loop(State* state) {
    for (;;) {
        // Accepting stops at the first error; connections already being served go on.
        auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

void RawWsPeer::echo(Link& link, const Value& request) {
    const auto* method = request["method"].as_text();
    const Value result = method && *method == "echo" ? request["params"][std::size_t{0}] : Value::none();
    link.send(frame_bytes({.payload = answer_bytes(request["id"], result)}));
}

RawWsPeer::RawWsPeer(Options options, Script script) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->script = std::move(script);
    // Port 0 lets the system pick a free one, read back below, so peers can run side by side. The
    // acceptor listens from here on, so clients may connect before the thread starts.
    state_->acceptor.emplace(state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = state_->acceptor->local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

RawWsPeer::RawWsPeer() : RawWsPeer(Options{}) {}

RawWsPeer::RawWsPeer(Script script) : RawWsPeer(Options{}, std::move(script)) {}

RawWsPeer::~RawWsPeer() {
    // stop() abandons waiting coroutines, while a script already running finishes first. The join
    // must come before state_ is destroyed, since the thread and its coroutines hold plain
    // pointers to it.
    state_->io.stop();
    thread_.join();
}

std::string RawWsPeer::address() const { return "ws://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawWsPeer::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

std::vector<SeenFrame> RawWsPeer::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::size_t RawWsPeer::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool RawWsPeer::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The counter is read before ready() is checked, so a change that lands between the check
        // and the wait already differs from seen and is not missed.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state_->mutex);
            seen = state_->changes;
        }
        if (ready()) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->changes != seen; })) return ready();
    }
}

}  // namespace platform::surreal::testing
