#pragma once
// One HTTP response on its way out: status, headers, typed extensions and a body that is owned
// bytes, bytes that live as long as the program (embedded files), or an event stream fed by a
// coroutine. The connection sets Content-Length, Transfer-Encoding and Connection itself.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/http/server/event.hpp"
#include "platform/http/server/extensions.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;


struct KeepAlive {
    // Without an event for this long, the stream sends the comment ": <text>".
    std::chrono::milliseconds interval{15'000};
    std::string text = "keep-alive";
};

// The producer feeds the stream; the stream ends when it returns. When the client goes away the
// producer is cancelled at its next co_await and every later send reports false.
using EventProducer = std::move_only_function<asio::awaitable<void>(EventSink)>;

struct EventStreamBody {
    EventProducer producer;
    std::optional<KeepAlive> keep_alive;
};

// Bytes that outlive every response, such as embedded files: sent without a copy.
struct StaticBytes {
    std::string_view bytes;
};

class Response {
public:
    using Body = std::variant<std::string, StaticBytes, EventStreamBody>;

    Response() = default;
    explicit Response(beast_http::status status) : status_(status) {}
    Response(beast_http::status status, std::string_view content_type, Body body);

    // A plain-text answer ("text/plain; charset=utf-8").
    static Response text(beast_http::status status, std::string body);
    // An answer with no body at all.
    static Response empty(beast_http::status status) { return Response(status); }

    beast_http::status status() const { return status_; }
    void set_status(beast_http::status status) { status_ = status; }

    beast_http::fields& headers() { return headers_; }
    const beast_http::fields& headers() const { return headers_; }
    std::optional<std::string_view> header(beast_http::field name) const;
    std::optional<std::string_view> header(std::string_view name) const;
    void set_header(beast_http::field name, std::string_view value) { headers_.set(name, value); }
    void set_header(std::string_view name, std::string_view value) { headers_.set(name, value); }

    Extensions& extensions() { return extensions_; }
    const Extensions& extensions() const { return extensions_; }

    Body& body() { return body_; }
    const Body& body() const { return body_; }
    void set_body(Body body) { body_ = std::move(body); }
    // The bytes of a fixed body; none for an event stream.
    std::optional<std::string_view> fixed_body() const;
    bool is_event_stream() const { return std::holds_alternative<EventStreamBody>(body_); }

private:
    beast_http::status status_ = beast_http::status::ok;
    beast_http::fields headers_;
    Extensions extensions_;
    Body body_;
};

// What a handler may return: a Response, anything with an into_response found by lookup (the
// web shell's page types), or an expected of two such things.
inline Response into_response(Response response) { return response; }

template <class T>
concept IntoResponse = requires(T value) {
    { into_response(std::move(value)) } -> std::same_as<Response>;
};

template <IntoResponse T, IntoResponse E>
Response into_response(std::expected<T, E> result) {
    if (result) return into_response(std::move(*result));
    return into_response(std::move(result.error()));
}

}  // namespace platform::http
