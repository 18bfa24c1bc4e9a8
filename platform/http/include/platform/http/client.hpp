#pragma once
// HTTP/1.1 client over Boost.Beast, http and https. TLS verifies the peer's certificate chain
// against the system trust store and its host name, with SNI. Redirects are followed up to a
// bound; the Authorization header is dropped when a redirect leaves the origin.
// A Client is cheap to copy and safe to use from many coroutines at once. With
// max_idle_per_host above 0 it keeps connections alive for later requests of its copies to the
// same origin on the same executor; a kept connection found broken before a byte of the request
// left is replaced once by a new one; a request that may have reached the peer is never sent twice.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client_error.hpp"

namespace platform::http {

namespace asio = boost::asio;
using Verb = boost::beast::http::verb;

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to letter case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // The whole exchange of send(); for open() the exchange up to the response headers.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
    // Longest silence between two pieces of a streamed body.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    int max_redirects = 5;
    std::size_t max_body_bytes = 64 * 1024 * 1024;  // send() only
    // Certificates (PEM) trusted beside the system store, for a private certificate authority.
    std::string extra_trusted_pem;
    // Kept-alive connections per origin (0: every request opens its own), each idle for at
    // most pool_idle_timeout, below the usual server keep-alive of 5 s.
    std::size_t max_idle_per_host = 0;
    std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(4)};
};

struct ClientRequest {
    Verb method = Verb::get;
    std::string url;
    Headers headers;
    std::string body;
};

struct ClientResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;
    std::string url;  // after redirects
};

// A response whose body is read piece by piece as it arrives. Owns its connection.
class ResponseStream {
public:
    struct State;
    explicit ResponseStream(std::unique_ptr<State> state);
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    unsigned status() const;
    const Headers& headers() const;
    const std::string& url() const;
    // The headers of each redirect answer that led here, in the order they were followed: a
    // server may announce facts about the final answer (a checksum) only on its redirect.
    const std::vector<Headers>& redirect_headers() const;

    // Bounds the rest of the body by a deadline, beside the idle time-out.
    void set_deadline(std::chrono::steady_clock::time_point deadline);

    // The next piece of the body, or no value once the body has ended. Fails with
    // ClientError::Kind::Timeout after the idle time-out of silence.
    asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_piece();

    // The rest of the body; fails with BodyTooLarge beyond `limit` bytes.
    asio::awaitable<std::expected<std::string, ClientError>> read_rest(std::size_t limit);

private:
    std::unique_ptr<State> state_;
};

class Client {
public:
    explicit Client(ClientSettings settings = {});

    // Sends the request and reads the whole answer within the total time-out.
    asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request) const;

    // Sends the request and returns once the answer's headers are in; the body is then read
    // with ResponseStream::next_piece.
    asio::awaitable<std::expected<ResponseStream, ClientError>> open(ClientRequest request) const;

    const ClientSettings& settings() const { return *settings_; }

private:
    struct Tls;
    std::shared_ptr<const ClientSettings> settings_;
    std::shared_ptr<Tls> tls_;
    std::uint64_t pool_id_;  // shared by copies: the key of their kept connections
};

}  // namespace platform::http
