/*
 * Runs an HTTP server on the loopback address in a thread of its own. accept_loop starts one serve
 * coroutine per connection; serve reads a request, has answer_for record it and choose a scripted
 * or default answer, and sends that whole or in pieces. All coroutines share the single io thread,
 * while tests call the public methods from other threads, so the scripts, settings and records in
 * State are reached under its mutex. The destructor stops the loop and joins the thread before
 * State goes away.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_model_service/answers.hpp"
#include "testing/fake_model_service.hpp"

namespace testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each operation return its error code as a value, so a client that disconnects does not
// raise an exception in a coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBase = "/v1";

// HTTP header names ignore case. Ranges of different length compare unequal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

RecordedRequest record_of(const http::request<http::string_body>& request) {
    RecordedRequest r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    // Without a query, find gives npos and substr keeps the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& field : request) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = request.body();
    // Must follow the copying of headers and body, as it reads both from the record.
    if (auto type = r.header("Content-Type")) r.parts = fake::multipart_parts(*type, r.body);
    return r;
}

// Turns "/v1/models" into "/models"; a path without the prefix is kept as it is. Scripts, settings
// and requests_to all rely on this form as their key.
std::string route_of(std::string_view path) {
    if (path.starts_with(kBase)) path.remove_prefix(kBase.size());
    return std::string(path);
}

}  // namespace

// When a header is repeated, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// The mutex guards the members declared after it. io is declared before the acceptor so that it is
// destroyed after it.
struct FakeModelService::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, std::deque<ScriptedAnswer>, std::less<>> scripts;
    std::map<std::string, std::chrono::milliseconds, std::less<>> default_delays;
    std::map<std::string, std::chrono::milliseconds, std::less<>> default_spreads;
    std::map<std::string, std::size_t, std::less<>> garbled_after;
    bool per_model_embeddings = false;
    std::vector<RecordedRequest> requests;
    std::size_t accepted = 0;

    // A scripted answer is returned untouched: the route's delay, spread and garbling apply to
    // default answers. The settings are copied under the lock, and the default answer is built
    // after it is released.
    ScriptedAnswer answer_for(const RecordedRequest& request) {
        auto route = route_of(request.path);
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds spread{0};
        std::optional<std::size_t> garble;
        bool per_model = false;
        {
            std::lock_guard lock(mutex);
            if (auto slow = default_delays.find(route); slow != default_delays.end()) delay = slow->second;
            if (auto slow = default_spreads.find(route); slow != default_spreads.end()) spread = slow->second;
            if (auto at = garbled_after.find(route); at != garbled_after.end()) garble = at->second;
            per_model = per_model_embeddings;
            // Recording and taking the script happen under one lock, so the order of the records
            // matches the order in which scripts are used. The record also exists before the
            // client sees its answer.
            requests.push_back(request);
            auto queue = scripts.find(route);
            if (queue != scripts.end() && !queue->second.empty()) {
                auto answer = std::move(queue->second.front());
                queue->second.pop_front();
                return answer;
            }
        }
        try {
            auto answer = fake::default_answer(route, request, per_model);
            answer.delay = delay;
            // The position counts whole pieces, the opening role event included. A position equal
            // to the size appends, and a larger one changes nothing.
            if (answer.pieces && garble && *garble <= answer.pieces->size())
                answer.pieces->insert(answer.pieces->begin() + static_cast<long>(*garble), "data: {not json\n\n");
            // Runs after the insertion, so a garbled piece counts too. The division drops
            // fractions: 600 ms over 11 pieces gives 54 ms each, 594 ms in all.
            if (answer.pieces && !answer.pieces->empty())
                answer.piece_delay = spread / static_cast<long>(answer.pieces->size());
            return answer;
        } catch (const std::exception& e) {
            // Wrongly typed JSON fields end up here, and the client gets a 400 that names the
            // cause.
            return ScriptedAnswer::error(400, std::string("The fake cannot read the request: ") + e.what());
        }
    }

    asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
        if (how_long.count() <= 0) co_return;
        asio::steady_timer timer(io, how_long);
        co_await timer.async_wait(kTuple);
    }

    // Until the service is destroyed.
    asio::awaitable<void> hang() {
        // This expiry is never reached, so the coroutine stays suspended and the client's socket
        // stays open.
        asio::steady_timer forever(io, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kTuple);
    }

    // Returns whether the connection can take another request.
    asio::awaitable<bool> send_whole(beast::tcp_stream& stream, const ScriptedAnswer& answer, bool keep_alive) {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        response.set(http::field::content_type, answer.content_type);
        for (const auto& [n, v] : answer.headers) response.insert(n, v);
        response.body() = answer.body;
        response.keep_alive(keep_alive);
        // Sets Content-Length from the body, so the body has to be in place first.
        response.prepare_payload();
        auto [ec, _] = co_await http::async_write(stream, response, kTuple);
        co_return !ec && keep_alive;
    }

    // Sends the header at once and then each piece as a chunk. It returns false on every path,
    // because a streamed answer ends its connection.
    asio::awaitable<bool> send_pieces(beast::tcp_stream& stream, const ScriptedAnswer& answer) {
        http::response<http::empty_body> response{static_cast<http::status>(answer.status), 11};
        response.set(http::field::content_type, answer.content_type);
        response.set(http::field::cache_control, "no-cache");
        for (const auto& [n, v] : answer.headers) response.insert(n, v);
        response.chunked(true);
        response.keep_alive(false);
        http::response_serializer<http::empty_body> serializer(response);
        auto [header_ec, _] = co_await http::async_write_header(stream, serializer, kTuple);
        if (header_ec) co_return false;
        for (const auto& piece : *answer.pieces) {
            co_await pause(answer.piece_delay);
            // A chunk of length zero would end the body for the client, so an empty piece adds its
            // pause and no bytes.
            if (piece.empty()) continue;
            auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), kTuple);
            if (ec) co_return false;
        }
        if (answer.hang) co_await hang();
        // Leaving out the last chunk makes the client see a body that was cut short.
        if (answer.cut_off || answer.hang) co_return false;
        co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
        co_return false;
    }

    // The buffer outlives each request because a read may already hold bytes of the next one. The
    // parser serves a single message and is made anew.
    asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Beast's default limit for requests is much smaller, and exceeding it would fail the
            // read and drop a large upload.
            parser.body_limit(512 * 1024 * 1024);
            auto [ec, _] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (ec) co_return;
            const auto& request = parser.get();
            auto recorded = record_of(request);
            recorded.connection = connection;
            auto answer = answer_for(recorded);
            if (answer.unanswered) break;
            // An answer that has pieces as well as hang goes on to send_pieces, which stalls after
            // the last piece.
            if (answer.hang && !answer.pieces) {
                co_await hang();
                co_return;
            }
            co_await pause(answer.delay);
            bool again = answer.pieces ? co_await send_pieces(stream, answer)
                                       : co_await send_whole(stream, answer, request.keep_alive());
            if (!again || answer.close_after) break;
        }
        boost::system::error_code ignored;
        // The overload with an error code is used because the client may have closed its side
        // already.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            std::size_t number = 0;
            {
                std::lock_guard lock(mutex);
                // Numbers start at 1. Requests that carry the same number came over the same
                // connection.
                number = ++accepted;
            }
            // Spawned rather than awaited, so a slow or hanging connection does not keep others
            // from being accepted.
            asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
        }
    }
};

// Listening begins before the thread starts, so clients may connect as soon as the constructor
// returns. With port 0 the system picks a free port, which port() reads back. The address option
// must be set before bind to take effect.
FakeModelService::FakeModelService(std::uint16_t port) : state_(std::make_unique<State>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// Stopping abandons pending coroutines, hanging ones included; otherwise join would wait for the
// accept loop forever.
FakeModelService::~FakeModelService() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeModelService::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeModelService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(kBase);
}

// Answers for one route are used first in, first out, each for one request.
void FakeModelService::script(std::string_view route, ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[std::string(route)].push_back(std::move(answer));
}

void FakeModelService::slow_down(std::string_view route, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->default_delays[std::string(route)] = delay;
}

void FakeModelService::stream_over(std::string_view route, std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->default_spreads[std::string(route)] = duration;
}

void FakeModelService::garble_stream_after(std::string_view route, std::size_t pieces) {
    std::lock_guard lock(state_->mutex);
    state_->garbled_after[std::string(route)] = pieces;
}

void FakeModelService::tell_models_apart() {
    std::lock_guard lock(state_->mutex);
    state_->per_model_embeddings = true;
}

// Returns a copy, so the caller can read it while the server goes on recording.
std::vector<RecordedRequest> FakeModelService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeModelService::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

// Filters under its own lock; calling requests() while holding it would lock the same mutex twice.
std::vector<RecordedRequest> FakeModelService::requests_to(std::string_view route) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->requests) {
        if (route_of(r.path) == route) out.push_back(r);
    }
    return out;
}

}  // namespace testing
