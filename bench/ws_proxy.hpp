#pragma once
// A loopback proxy in front of the database server, for benchmarks: it counts the bytes both
// ways, the WebSocket data frames the client sends (one per request) and the time during which
// at least one request has been sent and not yet answered (the time the client waited on the
// database). Start it with `start_ws_proxy` and connect to `address`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "statement_times.hpp"

namespace bench {

namespace ws_proxy_detail {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace ws_proxy_detail

struct Traffic {
    std::atomic<std::uint64_t> up{0}, down{0}, frames{0};
    bool time_statements = false;  // each query's time is kept in `statements`
    StatementTimes statements;

    // Time with a request outstanding, up to now.
    std::chrono::nanoseconds busy() const {
        std::lock_guard lock(mutex_);
        auto total = busy_;
        if (outstanding_ > 0) total += std::chrono::steady_clock::now() - since_;
        return total;
    }
    void requests_sent(std::uint64_t n) {
        if (n == 0) return;
        std::lock_guard lock(mutex_);
        if (outstanding_ == 0) since_ = std::chrono::steady_clock::now();
        outstanding_ += n;
    }
    void answers_received(std::uint64_t n) {
        if (n == 0) return;
        std::lock_guard lock(mutex_);
        auto before = outstanding_;
        outstanding_ -= std::min(outstanding_, n);
        if (before > 0 && outstanding_ == 0) busy_ += std::chrono::steady_clock::now() - since_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t outstanding_ = 0;
    std::chrono::steady_clock::time_point since_;
    std::chrono::nanoseconds busy_{0};
};

// Counts the data frames of one direction of a WebSocket after its upgrade exchange; with `keep`,
// also gathers each whole data message, unmasked, into `messages`.
struct FrameCounter {
    bool in_headers = true;
    std::string head;
    std::vector<std::uint8_t> header;
    std::uint64_t remaining = 0;
    bool keep = false;
    std::vector<std::string> messages;

    std::uint64_t feed(const std::uint8_t* p, std::size_t n) {
        std::uint64_t frames = 0;
        std::size_t i = 0;
        while (in_headers && i < n) {
            head.push_back(static_cast<char>(p[i++]));
            if (head.ends_with("\r\n\r\n")) in_headers = false;
        }
        while (i < n) {
            if (remaining > 0) {
                auto take = std::min<std::uint64_t>(remaining, n - i);
                if (keep && data_) gather(p + i, take);
                remaining -= take;
                i += take;
                if (remaining == 0) frame_done();
                continue;
            }
            header.push_back(p[i++]);
            if (header.size() < 2) continue;
            const std::size_t len7 = header[1] & 0x7f;
            const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
            if (header.size() < need) continue;
            std::uint64_t length = len7;
            if (len7 == 126) length = (std::uint64_t(header[2]) << 8) | header[3];
            if (len7 == 127) {
                length = 0;
                for (int k = 2; k < 10; ++k) length = (length << 8) | header[k];
            }
            const int opcode = header[0] & 0x0f;
            if (opcode == 1 || opcode == 2) ++frames;
            data_ = opcode <= 2;
            final_ = (header[0] & 0x80) != 0;
            masked_ = (header[1] & 0x80) != 0;
            if (masked_) std::copy(header.end() - 4, header.end(), mask_.begin());
            offset_ = 0;
            remaining = length;
            header.clear();
            if (remaining == 0) frame_done();
        }
        return frames;
    }

private:
    bool data_ = false, final_ = false, masked_ = false;
    std::array<std::uint8_t, 4> mask_{};
    std::uint64_t offset_ = 0;
    std::string message_;

    void gather(const std::uint8_t* p, std::uint64_t n) {
        for (std::uint64_t k = 0; k < n; ++k, ++offset_)
            message_.push_back(static_cast<char>(masked_ ? p[k] ^ mask_[offset_ % 4] : p[k]));
    }
    void frame_done() {
        if (keep && data_ && final_) messages.push_back(std::exchange(message_, {}));
    }
};

namespace ws_proxy_detail {

inline asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                  Traffic& traffic, bool toward_server,
                                  std::shared_ptr<StatementTimes::Connection> connection) {
    std::array<std::uint8_t, 65536> buffer;
    FrameCounter counter;
    counter.keep = traffic.time_statements;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto frames = counter.feed(buffer.data(), n);
        if (toward_server)
            for (auto& message : std::exchange(counter.messages, {})) traffic.statements.sent(*connection, message);
        if (toward_server) {
            traffic.up += n;
            traffic.frames += frames;
            traffic.requests_sent(frames);
        } else {
            traffic.down += n;
        }
        auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
        // An answer counts once it has been handed on to the client.
        if (!toward_server) {
            for (auto& message : std::exchange(counter.messages, {})) traffic.statements.answered(*connection, message);
            traffic.answers_received(frames);
        }
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, tcp::endpoint upstream,
                                         std::shared_ptr<Traffic> traffic) {
    for (;;) {
        auto client = std::make_shared<tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
        auto server = std::make_shared<tcp::socket>(acceptor->get_executor());
        co_await server->async_connect(upstream, asio::use_awaitable);
        client->set_option(tcp::no_delay(true));
        server->set_option(tcp::no_delay(true));
        auto connection = std::make_shared<StatementTimes::Connection>();
        asio::co_spawn(acceptor->get_executor(), pump(client, server, *traffic, true, connection), asio::detached);
        asio::co_spawn(acceptor->get_executor(), pump(server, client, *traffic, false, connection), asio::detached);
    }
}

}  // namespace ws_proxy_detail

struct WsProxy {
    std::shared_ptr<Traffic> traffic;
    std::string address;  // "ws://127.0.0.1:<port>"
};

// Listens on a free loopback port and relays every connection to `server_address`
// ("ws://host:port"); runs on the executor until the process ends. With `time_statements`, the
// time of every query is kept by its first words (Traffic::statements).
inline WsProxy start_ws_proxy(boost::asio::any_io_executor executor, const std::string& server_address,
                              bool time_statements = false) {
    using namespace ws_proxy_detail;
    auto host_port = server_address.substr(server_address.find("//") + 2);
    auto colon = host_port.rfind(':');
    tcp::endpoint upstream(asio::ip::make_address(host_port.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1))));
    auto acceptor = std::make_shared<tcp::acceptor>(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto traffic = std::make_shared<Traffic>();
    traffic->time_statements = time_statements;
    auto port = acceptor->local_endpoint().port();
    asio::co_spawn(executor, accept_loop(acceptor, upstream, traffic), asio::detached);
    return {traffic, "ws://127.0.0.1:" + std::to_string(port)};
}

}  // namespace bench
