#pragma once
// The capture's HTTP forward proxy on a loopback port: the browser sends every request to it
// (plain HTTP in absolute form, HTTPS and WebSockets as CONNECT). For each it resolves the host,
// refuses when any address is not global (unless the exact endpoint is allowed), and connects to
// an address it checked, so a second resolution cannot rebind the name. Refused CONNECTs get
// 403; refused plain requests are dropped, which fails the browser's navigation.
//
// Runs on a thread of its own; destroying it closes every connection and joins the thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ingestion_pipeline::utils::url_text_retrieval {

class ForwardProxy {
public:
    using Resolve = std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;

    struct Options {
        std::vector<boost::asio::ip::tcp::endpoint> allowed;
        // Name resolution; the system resolver when empty. Tests give names fixed addresses.
        Resolve resolve;
    };

    static std::expected<std::unique_ptr<ForwardProxy>, std::string> start(Options options);
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:PORT", for the browser's --proxy-server.
    std::string address() const;
    // Hosts refused so far for a non-public address, in order.
    std::vector<std::string> refused_hosts() const;

    struct State;

private:
    explicit ForwardProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ingestion_pipeline::utils::url_text_retrieval
