// One connection, one coroutine: read a request head, dispatch it, drain what the handler left of
// the body, write the answer (fixed bytes or an event stream), and go round again while the
// connection is kept alive.

#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <vector>

#include "event_channel.hpp"
#include "platform/async/operators.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
using platform::async::operators::operator||;
using tcp = asio::ip::tcp;
using Parser = beast_http::request_parser<beast_http::buffer_body>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A body left unread up to this size is read and dropped to keep the connection; beyond it the
// connection closes.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kChunkSize = 65536;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The body of the request being handled, read from the socket on demand.
class SocketBody final : public BodySource {
public:
    SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expects_continue,
               std::chrono::seconds timeout, std::chrono::seconds body_timeout)
        : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), timeout_(timeout),
          body_timeout_(body_timeout) {}

    asio::awaitable<std::expected<std::string_view, BodyError>> read_chunk() override {
        if (parser_.is_done()) co_return std::string_view();
        if (expects_continue_ && !continued_) {
            continued_ = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            expire_for_body();
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kAsTuple);
            if (ec) co_return std::unexpected(BodyError{BodyError::Kind::Unreadable, ec.message()});
        }
        // Most requests have no body: the buffer is only made for one that does, which keeps a
        // large allocation (and the allocator's consolidation when freeing it) off every request.
        if (chunk_.empty()) chunk_.resize(kChunkSize);
        for (;;) {
            auto& body = parser_.get().body();
            body.data = chunk_.data();
            body.size = chunk_.size();
            expire_for_body();
            auto [ec, n] = co_await beast_http::async_read(stream_, buffer_, parser_, kAsTuple);
            if (ec == beast_http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(BodyError{BodyError::Kind::Unreadable, ec.message()});
            std::size_t got = chunk_.size() - parser_.get().body().size;
            if (got > 0) co_return std::string_view(chunk_.data(), got);
            if (parser_.is_done()) co_return std::string_view();
        }
    }

    std::optional<std::uint64_t> announced_length() const override {
        auto length = parser_.content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

    // Reads what is left so the next request can follow; false when that cannot be done cheaply.
    asio::awaitable<bool> drain() {
        if (parser_.is_done()) co_return true;
        // The client waits for our go before sending; it will not get one now.
        if (expects_continue_ && !continued_) co_return false;
        if (auto length = parser_.content_length_remaining(); length && *length > kDrainLimit) co_return false;
        std::size_t dropped = 0;
        while (dropped <= kDrainLimit) {
            auto chunk = co_await read_chunk();
            if (!chunk) co_return false;
            if (chunk->empty()) co_return true;
            dropped += chunk->size();
        }
        co_return false;
    }

private:
    // Each read may stall for the idle time-out, and the whole body must arrive within its own
    // deadline, counted from the first read: a client dripping bytes cannot hold the connection.
    void expire_for_body() {
        auto now = std::chrono::steady_clock::now();
        if (!deadline_) deadline_ = now + body_timeout_;
        stream_.expires_at(std::min(now + timeout_, *deadline_));
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expects_continue_;
    bool continued_ = false;
    std::chrono::seconds timeout_;
    std::chrono::seconds body_timeout_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<char> chunk_;
};

// A head that arrived but does not parse, as opposed to a peer that went away or timed out.
bool is_malformed(const boost::system::error_code& ec) {
    static const auto& parse_errors = beast_http::make_error_code(beast_http::error::bad_target).category();
    return ec.category() == parse_errors && ec != beast_http::error::end_of_stream &&
           ec != beast_http::error::partial_message;
}

// The comma-separated items of every field line of one name, trimmed.
std::vector<std::string_view> list_items(const beast_http::fields& fields, beast_http::field name) {
    std::vector<std::string_view> items;
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) items.push_back(item);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return items;
}

// How the head frames its body; a refusal when the body's end cannot be known for certain, as a
// proxy in front of us might find another end and smuggle the rest in as a request of its own.
std::optional<beast_http::status> framing_refusal(const beast_http::request_header<>& head) {
    const beast_http::fields& fields = head;
    if (fields.count(beast_http::field::transfer_encoding) > 0) {
        auto codings = list_items(fields, beast_http::field::transfer_encoding);
        if (codings.empty() || !iequals(codings.back(), "chunked")) return beast_http::status::bad_request;
        if (fields.count(beast_http::field::content_length) > 0) return beast_http::status::bad_request;
        // chunked is the one coding read here; a body under another is not ours to decode.
        if (codings.size() > 1) return beast_http::status::not_implemented;
    }
    auto hosts = fields.count(beast_http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return beast_http::status::bad_request;
    return std::nullopt;
}

bool bodiless(beast_http::status status) {
    auto code = static_cast<unsigned>(status);
    return code < 200 || code == 204 || code == 304;
}

class Connection {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const ServeOptions> options)
        : stream_(std::move(socket)), router_(std::move(router)), options_(std::move(options)) {}

    asio::awaitable<void> run() {
        for (;;) {
            Parser parser;
            parser.body_limit(boost::none);  // routes enforce their own limits
            stream_.expires_after(options_->idle_timeout);
            auto [ec, n] = co_await beast_http::async_read_header(stream_, buffer_, parser, kAsTuple);
            if (ec) {
                if (ec == beast_http::error::header_limit)
                    co_await write_refusal(beast_http::status::request_header_fields_too_large);
                else if (is_malformed(ec))
                    co_await write_refusal(beast_http::status::bad_request);
                break;
            }
            if (auto refusal = framing_refusal(parser.get())) {
                co_await write_refusal(*refusal);
                break;
            }
            if (!co_await serve_one(parser)) break;
        }
        co_await close();
    }

private:
    // One request from its head to the end of its answer; false when the connection must close.
    asio::awaitable<bool> serve_one(Parser& parser) {
        auto& head = parser.get();
        auto expect = head.find(beast_http::field::expect);
        bool expects_continue =
            head.version() >= 11 && expect != head.end() && iequals(expect->value(), "100-continue");
        Request request(head.method(), std::string(head.method_string()), std::string(head.target()),
                        head.version(), static_cast<const beast_http::fields&>(head));
        SocketBody body(stream_, buffer_, parser, expects_continue, options_->idle_timeout, options_->body_timeout);
        request.attach_body(&body);
        bool keep_alive = head.keep_alive();

        stream_.expires_never();
        Response response = co_await dispatch(request);
        if (!co_await body.drain()) {
            keep_alive = false;
            unread_input_ = true;
        }
        if (response.is_event_stream()) {
            co_await write_event_stream(request, std::move(response));
            co_return false;
        }
        bool written = co_await write_fixed(request, std::move(response), keep_alive);
        co_return written && keep_alive;
    }

    asio::awaitable<Response> dispatch(Request& request) {
        try {
            co_return co_await router_->dispatch(request);
        } catch (const std::exception& e) {
            log::error(options_->log_target, std::string("Handler failed: ") + e.what());
        }
        co_return Response::empty(beast_http::status::internal_server_error);
    }

    template <class Body>
    void fill_head(beast_http::response<Body>& message, const Request& request, Response& response) {
        static_cast<beast_http::fields&>(message) = std::move(response.headers());
        message.result(response.status());
        message.version(request.version() >= 11 ? 11 : 10);
    }

    asio::awaitable<bool> write_fixed(const Request& request, Response response, bool keep_alive) {
        beast_http::response<beast_http::span_body<const char>> message;
        std::string_view bytes = response.fixed_body().value_or("");
        fill_head(message, request, response);
        if (!bodiless(response.status())) {
            // HEAD gets the length GET would have had, and no body.
            message.content_length(bytes.size());
            if (request.method() != beast_http::verb::head) message.body() = {bytes.data(), bytes.size()};
        }
        message.keep_alive(keep_alive);
        stream_.expires_after(options_->idle_timeout);
        auto [ec, n] = co_await beast_http::async_write(stream_, message, kAsTuple);
        co_return !ec;
    }

    asio::awaitable<void> write_refusal(beast_http::status status) {
        beast_http::response<beast_http::empty_body> message(status, 11);
        message.content_length(0);
        message.keep_alive(false);
        stream_.expires_after(options_->idle_timeout);
        co_await beast_http::async_write(stream_, message, kAsTuple);
        unread_input_ = true;
    }

    // The head at once, then one flushed chunk per frame until the producer returns or the client
    // goes. The connection closes afterwards.
    asio::awaitable<void> write_event_stream(const Request& request, Response response) {
        auto stream = std::move(std::get<EventStreamBody>(response.body()));
        beast_http::response<beast_http::empty_body> message;
        fill_head(message, request, response);
        bool chunked = request.version() >= 11;
        if (chunked) message.chunked(true);
        message.keep_alive(false);
        beast_http::response_serializer<beast_http::empty_body> serializer(message);
        stream_.expires_after(options_->idle_timeout);
        auto [ec, n] = co_await beast_http::async_write_header(stream_, serializer, kAsTuple);
        stream_.expires_never();
        if (ec || request.method() == beast_http::verb::head) co_return;

        auto channel = std::make_shared<EventChannel>(stream_.get_executor());
        auto stop = std::make_shared<asio::cancellation_signal>();
        platform::async::spawn_child(stream_.get_executor(), produce(std::move(stream.producer), channel, options_),
                                     asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
        auto ended = co_await (pump(*channel, stream.keep_alive, chunked) || watch_peer());
        bool finished = ended.index() == 0 && std::get<0>(ended);
        if (!finished) {
            stop->emit(asio::cancellation_type::terminal);
            channel->frames.close();
        }
    }

    static asio::awaitable<void> produce(EventProducer producer, std::shared_ptr<EventChannel> channel,
                                         std::shared_ptr<const ServeOptions> options) {
        try {
            EventSink sink(channel);
            auto pending = producer(std::move(sink));
            co_await std::move(pending);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                log::error(options->log_target, std::string("Event stream failed: ") + e.what());
        } catch (const std::exception& e) {
            log::error(options->log_target, std::string("Event stream failed: ") + e.what());
        }
        channel->frames.close();
    }

    // True when the producer ended and the stream was closed properly.
    asio::awaitable<bool> pump(EventChannel& channel, const std::optional<KeepAlive>& keep_alive, bool chunked) {
        asio::steady_timer quiet(stream_.get_executor());
        for (;;) {
            std::string frame;
            if (keep_alive) {
                quiet.expires_after(keep_alive->interval);
                auto next = co_await (channel.frames.async_receive(kAsTuple) || quiet.async_wait(kAsTuple));
                if (next.index() == 0) {
                    auto& [ec, received] = std::get<0>(next);
                    if (ec) break;
                    frame = std::move(received);
                } else {
                    frame = comment_frame(keep_alive->text);
                }
            } else {
                auto [ec, received] = co_await channel.frames.async_receive(kAsTuple);
                if (ec) break;
                frame = std::move(received);
            }
            if (!co_await write_frame(frame, chunked)) co_return false;
        }
        if (chunked) {
            auto [ec, n] = co_await write_with_deadline(beast_http::make_chunk_last());
            co_return !ec;
        }
        co_return true;
    }

    asio::awaitable<bool> write_frame(const std::string& frame, bool chunked) {
        if (chunked) {
            auto [ec, n] = co_await write_with_deadline(beast_http::make_chunk(asio::buffer(frame)));
            co_return !ec;
        }
        auto [ec, n] = co_await write_with_deadline(asio::buffer(frame));
        co_return !ec;
    }

    // The socket is written directly, beside the read that watches the peer; a client that stops
    // reading is given up after the idle timeout.
    template <class Buffers>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_with_deadline(const Buffers& buffers) {
        asio::steady_timer deadline(stream_.get_executor());
        deadline.expires_after(options_->idle_timeout);
        auto done = co_await (asio::async_write(stream_.socket(), buffers, kAsTuple) || deadline.async_wait(kAsTuple));
        if (done.index() == 0) co_return std::get<0>(done);
        co_return std::tuple{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
    }

    // Completes when the client closes or resets the connection.
    asio::awaitable<void> watch_peer() {
        std::array<char, 512> ignored;
        for (;;) {
            auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(ignored), kAsTuple);
            if (ec) co_return;
        }
    }

    // Unread input would make the kernel answer our close with a reset that can destroy the
    // answer in flight, so the connection is shut for sending and read out briefly first.
    asio::awaitable<void> close() {
        boost::system::error_code ignored;
        auto& socket = stream_.socket();
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (unread_input_) {
            std::array<char, 4096> sink;
            stream_.expires_after(kLingerTime);
            for (;;) {
                auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), kAsTuple);
                if (ec) break;
            }
        }
        socket.close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    std::shared_ptr<const ServeOptions> options_;
    bool unread_input_ = false;
};

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServeOptions> options) {
    try {
        Connection connection(std::move(socket), std::move(router), std::move(options));
        co_await connection.run();
    } catch (const std::exception&) {
        // A connection that fails takes nothing else with it.
    }
}

}  // namespace platform::http
