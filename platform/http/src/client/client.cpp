/*
 * Sends HTTP requests as coroutines and hands the answer back either as a stream of body pieces or
 * collected in memory. Both entry points go through exchange, which builds the wire request, sends
 * it on a kept or new connection, reads the header and repeats while the answer redirects. The
 * connection and parser of the final answer then move into the stream's state, and reading the
 * body to its end decides whether the connection can be kept. Failures travel as ClientError
 * values, and a failed read drops its connection.
 */
#include "platform/http/client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "client/connection.hpp"
#include "client/idle_connections.hpp"
#include "platform/tls/client.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using client::Clock;

namespace {

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequals(std::string_view a, std::string_view b) {
    // The parameters are unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be. Texts of different lengths compare unequal.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void remove_header(Headers& headers, std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// Browsers turn a redirected POST into a GET for 301, 302 and 303; 307 and 308 keep the request.
void follow_redirect(ClientRequest& request, unsigned status) {
    // 303 turns every method but HEAD into GET, while 301 and 302 change only POST. So a DELETE
    // answered 302 is sent again as DELETE, but answered 303 it becomes a GET.
    bool to_get = status == 303 ? request.method != Verb::head : (status == 301 || status == 302) && request.method == Verb::post;
    if (!to_get) return;
    request.method = Verb::get;
    request.body.clear();
    // With the body gone, headers describing it must go too: a leftover Content-Length would make
    // the server wait for bytes that never come.
    remove_header(request.headers, "Content-Type");
    remove_header(request.headers, "Content-Length");
}

bhttp::request<bhttp::string_body> wire_request(const ClientRequest& request, const client::Endpoint& endpoint) {
    bhttp::request<bhttp::string_body> out{request.method, endpoint.target, 11};
    out.set(bhttp::field::host, endpoint.host_header);
    out.set(bhttp::field::user_agent, "velka");
    // insert, unlike set, keeps several headers of the same name, so repeated request headers all
    // reach the wire.
    for (const auto& h : request.headers) out.insert(h.name, h.value);
    out.body() = request.body;
    // A POST or PUT with an empty body still needs its length stated, so it goes out with
    // Content-Length 0. A GET without a body carries no length.
    if (!request.body.empty() || request.method == Verb::post || request.method == Verb::put ||
        request.method == Verb::patch) {
        out.prepare_payload();
    }
    return out;
}

Headers headers_of(const bhttp::response_parser<bhttp::buffer_body>::value_type& message) {
    Headers out;
    // Names and values are copied because the parser owns the originals, and the parser of a
    // redirect answer is destroyed before the next hop.
    for (const auto& field : message) out.push_back({std::string(field.name_string()), std::string(field.value())});
    return out;
}

}  // namespace

// Returns the first match only. The view points into the given headers and is valid only while
// they stay unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Everything a stream needs after exchange has returned. A null connection means that the body has
// ended or failed, and next_piece then reports the end.
struct ResponseStream::State {
    std::unique_ptr<client::Connection> connection;
    std::unique_ptr<client::Parser> parser;
    unsigned status = 0;
    Headers headers;
    std::string url;
    std::vector<Headers> redirect_headers;
    std::chrono::milliseconds idle_timeout{};
    std::optional<Clock::time_point> deadline;  // set when the whole body must arrive by then
    std::shared_ptr<asio::ssl::context> tls;    // the connection's TLS stream refers to it
    // Where the connection goes back once its answer has been read to the end, if anywhere.
    client::IdleConnections* keeper = nullptr;
    std::uint64_t pool_id = 0;
    client::PoolLimits limits;

    void give_back() {
        // Only a drained connection may be reused, since unread bytes of this answer would be
        // taken for the start of the next one.
        if (keeper && connection->drained()) keeper->keep(pool_id, std::move(connection), limits);
        connection.reset();
    }
};

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

unsigned ResponseStream::status() const { return state_->status; }
const Headers& ResponseStream::headers() const { return state_->headers; }
const std::string& ResponseStream::url() const { return state_->url; }
const std::vector<Headers>& ResponseStream::redirect_headers() const { return state_->redirect_headers; }
void ResponseStream::set_deadline(std::chrono::steady_clock::time_point deadline) { state_->deadline = deadline; }

// Yields a piece, an empty optional at the end of the body, or an error. After an error the next
// call reports a plain end, so callers must stop at the error itself.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> ResponseStream::next_piece() {
    if (!state_->connection) co_return std::nullopt;
    // The idle timeout starts anew for each piece, but never reaches past an overall deadline.
    // With 30 s of idle timeout and 12 s left until the deadline, the read gets 12 s.
    auto deadline = Clock::now() + state_->idle_timeout;
    if (state_->deadline) deadline = std::min(deadline, *state_->deadline);
    auto piece = co_await state_->connection->read_piece(*state_->parser, deadline);
    if (!piece) {
        state_->connection.reset();  // broken or timed out: never reused
    } else if (!*piece) {
        state_->give_back();
    }
    co_return piece;
}

asio::awaitable<std::expected<std::string, ClientError>> ResponseStream::read_rest(std::size_t limit) {
    std::string body;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return body;
        // Checked before appending, so the text never grows past the limit, and a body of exactly
        // the limit passes. With a limit of 10 and 8 bytes held, a piece of 2 is accepted and a
        // piece of 3 refused.
        if (body.size() + (*piece)->size() > limit) {
            co_return std::unexpected(ClientError{fmt::format("the answer from {} is larger than {} bytes", state_->url, limit),
                                                  ClientError::Kind::BodyTooLarge});
        }
        body += **piece;
    }
}

// The context, or why it could not be made: every request then fails with that.
struct Client::Tls {
    std::shared_ptr<asio::ssl::context> context;
    std::optional<ClientError> setup_error;
};

namespace {
// Atomic, so clients constructed at the same time on different threads still get different ids.
std::atomic<std::uint64_t> next_pool_id{1};
}  // namespace

// A failed TLS setup does not throw here. The error is stored, and open and send return it before
// any network work, for plain http URLs as well.
Client::Client(ClientSettings settings)
    : settings_(std::make_shared<const ClientSettings>(std::move(settings))),
      tls_(std::make_shared<Tls>()),
      pool_id_(next_pool_id.fetch_add(1)) {
    auto context = tls::client_context(settings_->extra_trusted_pem);
    if (context) tls_->context = std::move(*context);
    else tls_->setup_error = ClientError{std::move(context.error()), ClientError::Kind::Tls};
}

namespace {

using ConnectionResult = std::expected<std::unique_ptr<client::Connection>, ClientError>;

// Sends the request on a kept connection when there is one. A kept connection may have been
// closed by the peer meanwhile: if it fails before a byte left, the request goes once more on a
// new connection; after a time-out or once anything was sent, the failure stands.
asio::awaitable<ConnectionResult> send_on_connection(const client::Endpoint& endpoint,
                                                     bhttp::request<bhttp::string_body>& wire,
                                                     asio::ssl::context& tls, const ClientSettings& settings,
                                                     Clock::time_point deadline, client::IdleConnections* keeper,
                                                     std::uint64_t pool_id, const client::PoolLimits& limits) {
    std::unique_ptr<client::Connection> kept;
    if (keeper) kept = keeper->take(pool_id, endpoint, co_await asio::this_coro::executor, limits);
    if (kept) {
        bool sent_nothing = false;
        auto written = co_await kept->write(wire, deadline, sent_nothing);
        if (written) co_return std::move(kept);
        // Once bytes have left, the server may already have acted on the request, and sending it
        // again could carry out a POST twice.
        if (!sent_nothing || written.error().kind == ClientError::Kind::Timeout) co_return std::unexpected(written.error());
    }
    auto connection = co_await client::Connection::open(endpoint, tls, settings.connect_timeout, deadline);
    if (!connection) co_return std::unexpected(connection.error());
    bool sent_nothing = false;
    auto written = co_await (*connection)->write(wire, deadline, sent_nothing);
    if (!written) co_return std::unexpected(written.error());
    co_return connection;
}

asio::awaitable<std::expected<ResponseStream, ClientError>> exchange(ClientRequest request,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   const ClientSettings& settings,
                                                                   std::uint64_t pool_id,
                                                                   Clock::time_point deadline) {
    client::IdleConnections* keeper = nullptr;
    const client::PoolLimits limits{settings.max_idle_per_host, settings.pool_idle_timeout};
    if (limits.max_idle_per_host > 0) {
        auto executor = co_await asio::this_coro::executor;
        // Asio creates one such service per execution context, so clients running on the same
        // context share it, and pool_id tells their connections apart.
        keeper = &asio::use_service<client::IdleConnections>(asio::query(executor, asio::execution::context));
    }
    auto first = client::parse_endpoint(request.url);
    if (!first) co_return std::unexpected(first.error());
    const client::Endpoint origin = *first;
    std::vector<Headers> redirect_headers;
    for (int hop = 0;; ++hop) {
        auto endpoint = client::parse_endpoint(request.url);
        if (!endpoint) co_return std::unexpected(endpoint.error());
        // Compared with the first URL, not the previous hop, so credentials do not follow to
        // another origin. The header is not restored either: going from A to B and back to A, the
        // third request goes without it.
        if (!endpoint->same_origin(origin)) remove_header(request.headers, "Authorization");

        auto wire = wire_request(request, *endpoint);
        auto connection = co_await send_on_connection(*endpoint, wire, *tls, settings, deadline, keeper, pool_id, limits);
        if (!connection) co_return std::unexpected(connection.error());

        auto parser = std::make_unique<client::Parser>();
        // Beast's built-in body cap is lifted because a stream may be of any length. read_rest
        // applies the caller's limit instead.
        parser->body_limit(boost::none);
        // An answer to HEAD may announce a Content-Length although no body follows. Without skip
        // the parser would wait for those bytes.
        if (request.method == Verb::head) parser->skip(true);
        auto header = co_await (*connection)->read_header(*parser, deadline);
        if (!header) co_return std::unexpected(header.error());

        const unsigned status = parser->get().result_int();
        auto location = parser->get().find(bhttp::field::location);
        // A redirect status without a Location header is handed to the caller as an ordinary
        // answer.
        if (is_redirect(status) && location != parser->get().end()) {
            // hop counts the redirects already followed. With max_redirects 2, hops 0 and 1 may
            // redirect, and a redirect at hop 2 fails after three requests.
            if (hop >= settings.max_redirects) {
                co_return std::unexpected(ClientError{
                    fmt::format("more than {} redirects, starting at {}", settings.max_redirects, origin.host),
                    ClientError::Kind::TooManyRedirects});
            }
            // A relative Location is resolved against the URL that was just requested, so this
            // must come before request.url is replaced.
            auto next = client::resolve_location(request.url, location->value());
            if (!next) co_return std::unexpected(next.error());
            request.url = std::move(*next);
            follow_redirect(request, status);
            redirect_headers.push_back(headers_of(parser->get()));
            // The redirect's body is not read, so its connection is closed here rather than kept,
            // and the next hop takes or opens another.
            continue;
        }

        auto state = std::make_unique<ResponseStream::State>();
        state->status = status;
        state->headers = headers_of(parser->get());
        state->url = request.url;
        state->redirect_headers = std::move(redirect_headers);
        state->idle_timeout = settings.idle_timeout;
        state->connection = std::move(*connection);
        state->tls = std::move(tls);
        // Without keep-alive the keeper stays null, and give_back merely closes the connection.
        // This must be asked before the parser moves into the state.
        if (parser->get().keep_alive()) {
            state->keeper = keeper;
            state->pool_id = pool_id;
            state->limits = limits;
        }
        state->parser = std::move(parser);
        co_return ResponseStream(std::move(state));
    }
}

}  // namespace

// The total timeout covers the exchange up to the final header. After that each piece has only the
// idle timeout, unless the caller sets a deadline on the stream.
asio::awaitable<std::expected<ResponseStream, ClientError>> Client::open(ClientRequest request) const {
    if (tls_->setup_error) co_return std::unexpected(*tls_->setup_error);
    // exchange holds the settings by reference, so this local shared_ptr keeps them alive across
    // suspensions even if the client is destroyed meanwhile.
    auto settings = settings_;
    auto tls = tls_->context;
    // Awaited into a local first: g++ 12 destroys the argument twice in "co_return co_await".
    auto stream = co_await exchange(std::move(request), std::move(tls), *settings, pool_id_, Clock::now() + settings->total_timeout);
    co_return stream;
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send(ClientRequest request) const {
    if (tls_->setup_error) co_return std::unexpected(*tls_->setup_error);
    auto settings = settings_;
    auto tls = tls_->context;
    // Computed once for all hops and the body. With a total timeout of 60 s, an exchange that took
    // 20 s leaves 40 s for the body.
    const auto deadline = Clock::now() + settings->total_timeout;
    auto stream = co_await exchange(std::move(request), std::move(tls), *settings, pool_id_, deadline);
    if (!stream) co_return std::unexpected(stream.error());
    // The body shares the deadline of the whole exchange.
    stream->set_deadline(deadline);
    auto body = co_await stream->read_rest(settings->max_body_bytes);
    if (!body) co_return std::unexpected(body.error());
    co_return ClientResponse{stream->status(), stream->headers(), std::move(*body), stream->url()};
}

}  // namespace platform::http
