/*
 * Runs a small server inside the benchmark process, on a thread of its own. An accept loop starts
 * one coroutine per connection, which leaves the handshake to Beast and then reads and writes
 * frames on the TCP socket beneath it. The coroutines share one io_context run by that single
 * thread, so they need no locks. Each connection keeps its own buffers, where bytes of an
 * unfinished frame wait for the next read.
 */
#pragma once
// A loopback WebSocket peer that answers every RPC at once, for the client's own ceiling: it
// pairs each request with its id by a walk, without decoding it, and answers `query` with one
// statement holding one small record, anything else with NULL, all the answers a read brought
// in one write. Start it with `InstantPeer peer;` and connect to `peer.address()`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <string>
#include <thread>

#include "platform/surreal/cbor.hpp"
#include "platform/surreal/value.hpp"

namespace bench {

class InstantPeer {
public:
    // The acceptor listens as soon as it is built, on a port the system picks, so a client may
    // connect once the constructor returns. The accept loop is spawned before the thread starts,
    // because run() returns at once when it has no work.
    InstantPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~InstantPeer() {
        // The pending accept would keep run() going, so stop() ends it; the thread must be joined
        // before it is destroyed.
        io_.stop();
        thread_.join();
    }
    InstantPeer(const InstantPeer&) = delete;
    InstantPeer& operator=(const InstantPeer&) = delete;

    std::string address() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    using tcp = boost::asio::ip::tcp;
    // Errors come back as values, so a closed connection ends its coroutine without a throw.
    static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    static std::string query_result() {
        using namespace platform::surreal;
        Object entry;
        entry.append("status", "OK");
        entry.append("time", "1us");
        entry.append("result", Array{Value(Object{{"n", 1}, {"name", "item 1"}})});
        return cbor::encode(Value(Array{Value(std::move(entry))}));
    }

    // The upgrade by the WebSocket library, then frames by hand: the client's are masked.
    static boost::asio::awaitable<void> serve(tcp::socket socket) {
        namespace websocket = boost::beast::websocket;
        namespace cbor = platform::surreal::cbor;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(boost::beast::http::field::sec_websocket_protocol, "cbor");
        }));
        auto [accept_ec] = co_await ws.async_accept(kTuple);
        if (accept_ec) co_return;
        tcp::socket& raw = ws.next_layer();
        // Without this the system could hold back a small answer while an earlier one is
        // unacknowledged.
        raw.set_option(tcp::no_delay(true));
        const std::string query = query_result();
        std::string in(1 << 20, '\0'), out, payload, answer;
        std::size_t have = 0;
        for (;;) {
            auto [ec, n] = co_await raw.async_read_some(boost::asio::buffer(in.data() + have, in.size() - have), kTuple);
            if (ec) co_return;
            have += n;
            std::size_t at = 0;
            out.clear();
            for (;;) {
                const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
                if (have - at < 2) break;
                // A length up to 125 sits in the second byte; 126 means two more bytes follow, the
                // high one first: 1 and 44 give 300.
                std::size_t length = p[1] & 0x7F, head = 2;
                if (length == 126) {
                    if (have - at < 4) break;
                    length = std::size_t{p[2]} << 8 | p[3];
                    head = 4;
                } else if (length == 127) {
                    co_return;  // no request here is that long
                }
                // The 4 is the client's mask, between header and payload. A frame cut short stays
                // in `in` until more bytes arrive.
                if (have - at < head + 4 + length) break;
                payload.assign(in.data() + at + head + 4, length);
                for (std::size_t i = 0; i < length; ++i) payload[i] ^= static_cast<char>(p[head + i % 4]);
                const bool binary = (p[0] & 0x0F) == 0x2;
                at += head + 4 + length;
                // Text, ping and close frames get no answer; a closed connection shows as a read
                // error.
                if (!binary) continue;
                auto id = cbor::peek_count(payload, "id");
                if (!id || !id->found) co_return;
                answer = "\xa2\x62id";
                cbor::encode_to(answer, platform::surreal::Value(static_cast<std::int64_t>(id->count)));
                answer += "\x66result";
                // The search includes the length bytes before both words, so a longer method name
                // that starts with query doesn't match.
                const bool is_query = payload.find("\x66method\x65query") != std::string::npos;
                answer += is_query ? query : std::string("\xf6");
                out += '\x82';
                if (answer.size() < 126) {
                    out += static_cast<char>(answer.size());
                } else {
                    out += '\x7e';
                    out += static_cast<char>(answer.size() >> 8);
                    out += static_cast<char>(answer.size() & 0xFF);
                }
                out += answer;
            }
            // Moves a partial frame to the front. It is shorter than 8 + 65,535 bytes, so the next
            // read has room in the 1 MiB buffer.
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
            if (out.empty()) continue;
            auto [write_ec, written] = co_await boost::asio::async_write(raw, boost::asio::buffer(out), kTuple);
            if (write_ec) co_return;
        }
    }

    // Declared first, so it is destroyed last: the acceptor refers to it.
    boost::asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace bench
