/*
 * Plays the database for tests of the client, over HTTP and WebSocket on a loopback port, or over
 * length-prefixed frames on stdin and stdout when this binary is started as a fake host. Requests
 * are decoded from CBOR and, apart from one method that HTTP handles itself, go to fake_reply,
 * which turns the method name into bytes, a delay or a hang-up for the transport to carry out.
 * FakeServer does its socket work on one thread, and a mutex guards the records that tests read
 * from theirs.
 */
#include "fake_peer.hpp"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>

#include "platform/surreal/cbor.hpp"

namespace platform::surreal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string answer(const Value& id, Value result) {
    return cbor::encode(Object{{"id", id}, {"result", std::move(result)}});
}

std::string failure(const Value& id, std::int64_t code, std::string message) {
    return cbor::encode(Object{{"id", id}, {"error", Object{{"code", code}, {"message", std::move(message)}}}});
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Each argument in cmdline ends with a zero byte, so "test\0--stdio\0" gives two entries. Empty
// arguments are kept.
Array own_argv() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    Array out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            out.emplace_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

// Decides what to answer but sends nothing itself. `root` is the pair that signin accepts: kRoot
// for the server, the environment's credentials for the fake host.
FakeReply fake_reply(const Value& request, const Credentials& root) {
    const Value& id = request["id"];
    // A method that is missing or not text becomes empty and ends at the "Method not found" answer
    // below.
    const std::string method = request["method"].as_text() ? *request["method"].as_text() : "";
    const Value& params = request["params"];
    if (method == "ping" || method == "use") return {answer(id, Value::none())};
    if (method == "version") return {answer(id, "surrealdb-2.6.0")};
    if (method == "signin") {
        const Value& given = params[std::size_t{0}];
        if (given["user"] == Value(root.user) && given["pass"] == Value(root.pass)) return {answer(id, "token-1")};
        return {failure(id, -32000, "There was a problem with the database: There was a problem with authentication")};
    }
    if (method == "query") {
        // The first entry returns the query's bound parameters, so a test can see what arrived.
        // The second is a failed statement inside an answer that is otherwise a success.
        Array entries{Object{{"status", "OK"}, {"result", params[std::size_t{1}]}, {"time", "1.5µs"}},
                      Object{{"status", "ERR"}, {"result", "Database record `x:1` already exists"}, {"time", "2µs"}}};
        return {answer(id, std::move(entries))};
    }
    if (method == "echo") {
        // The parameters are the value and a delay in milliseconds, 0 when left out. With
        // different delays a test can make answers come back in another order than the requests.
        auto delay = params[std::size_t{1}].as_int().value_or(0);
        return {answer(id, params[std::size_t{0}]), std::chrono::milliseconds(delay)};
    }
    // No bytes and no hang-up: WebSocket and stdio send nothing, while HTTP holds the request
    // open.
    if (method == "silent") return {};
    // Far from the id that was asked for: request 7 is answered as 1000007.
    if (method == "wrong_id") return {answer(Value(id.as_int().value_or(0) + 1000000), "not yours")};
    if (method == "garbage") return {std::string("\xff\xff", 2)};
    if (method == "bad_text") {  // a well-formed answer whose result is not UTF-8
        std::string bytes = answer(id, "0123456789");
        // Ten bytes replace ten, so the length that CBOR wrote before the text still fits and only
        // the text itself is bad.
        bytes.replace(bytes.find("0123456789"), 10, std::string(10, '\xff'));
        return {bytes};
    }
    if (method == "hang_up") return {std::nullopt, {}, true};
    // Describes the process that answers. From the fake host this shows the credentials and
    // arguments it was started with; from FakeServer it is the test process itself.
    if (method == "env") {
        return {answer(id, Object{{"user", env_or_empty("SURREALDB_USERNAME")},
                                  {"pass", env_or_empty("SURREALDB_PASSWORD")},
                                  {"argv", own_argv()},
                                  {"pid", static_cast<std::int64_t>(::getpid())}})};
    }
    return {failure(id, -32601, "Method not found")};
}

// Shared by the FakeServer, its thread and the running coroutines. The mutex covers http_seen,
// ws_targets and connections; the acceptor has no lock, so the destructor touches it only after
// the thread has ended.
struct FakeServer::State {
    asio::io_context io;
    Options options;
    mutable std::mutex mutex;
    std::vector<HttpSeen> http_seen;
    std::vector<std::string> ws_targets;
    std::size_t connections = 0;
    std::optional<tcp::acceptor> acceptor;
};

namespace {

using State = FakeServer::State;
// Hands errors back as the first element of a tuple instead of throwing, so a closed connection is
// an ordinary way out of the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One WebSocket connection: requests are answered concurrently, writes go out one at a time.
struct WsSession : std::enable_shared_from_this<WsSession> {
    explicit WsSession(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<std::string> outbox;
    bool writing = false;

    // Beast allows one write at a time on a stream, so only the first call starts write_loop and
    // later ones just queue. The flag needs no lock because one thread runs the io_context.
    void send(std::string bytes) {
        outbox.push_back(std::move(bytes));
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
        while (!self->outbox.empty()) {
            // Moved into a local, which must outlive the write because asio::buffer only points at
            // the bytes.
            auto bytes = std::move(self->outbox.front());
            self->outbox.pop_front();
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(bytes), kTuple);
            if (ec) break;
        }
        self->writing = false;
    }

    // Holds its own share of the session, so the stream outlives serve_websocket if that returns
    // while a delay is still running.
    static asio::awaitable<void> reply_later(std::shared_ptr<WsSession> self, FakeReply reply) {
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(self->ws.get_executor(), reply.delay);
            co_await timer.async_wait(kTuple);
        }
        if (reply.bytes) self->send(std::move(*reply.bytes));
    }
};

asio::awaitable<void> serve_websocket(std::shared_ptr<State> state, tcp::socket socket,
                                      http::request<http::string_body> upgrade) {
    auto session = std::make_shared<WsSession>(std::move(socket));
    {
        std::lock_guard lock(state->mutex);
        state->ws_targets.emplace_back(upgrade.target());
    }
    bool asked_cbor = upgrade[http::field::sec_websocket_protocol] == "cbor";
    // The subprotocol is confirmed only if the client asked for it and the test's options allow
    // it, so a test can also play a server that doesn't agree to CBOR.
    bool accept_cbor = state->options.accept_cbor && asked_cbor;
    session->ws.set_option(websocket::stream_base::decorator([accept_cbor](websocket::response_type& response) {
        if (accept_cbor) response.set(http::field::sec_websocket_protocol, "cbor");
    }));
    // The upgrade request has already been read off the socket as HTTP, so it is passed in instead
    // of being read again.
    auto [ec] = co_await session->ws.async_accept(upgrade, kTuple);
    if (ec) co_return;
    session->ws.binary(true);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [read_ec, n] = co_await session->ws.async_read(buffer, kTuple);
        if (read_ec) co_return;
        auto request = cbor::decode(beast::buffers_to_string(buffer.data()));
        if (!request) co_return;
        auto reply = fake_reply(*request, kRoot);
        if (reply.hang_up) {
            beast::error_code ignored;
            // Closes the TCP socket under the WebSocket without a close frame, so the client sees
            // a connection that was cut.
            session->ws.next_layer().close(ignored);
            co_return;
        }
        // Spawned and not awaited, so reading goes on meanwhile: an echo delayed by 500 ms is
        // overtaken by a later one without a delay.
        asio::co_spawn(session->ws.get_executor(), WsSession::reply_later(session, std::move(reply)), asio::detached);
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, tcp::socket socket) {
    // Kept across requests, because a read may already take in the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
        if (ec) co_return;
        if (websocket::is_upgrade(request)) {
            co_await serve_websocket(state, std::move(socket), std::move(request));
            co_return;
        }
        auto rpc = cbor::decode(request.body());
        // Recorded before any answer goes out, so a test that has its answer finds the request in
        // http_seen. A body that doesn't decode is recorded with an empty method.
        HttpSeen seen{std::string(request.target()), std::string(request[http::field::content_type]),
                      std::string(request[http::field::accept]), std::string(request["surreal-ns"]),
                      std::string(request["surreal-db"]), std::string(request[http::field::authorization]),
                      rpc && (*rpc)["method"].as_text() ? *(*rpc)["method"].as_text() : ""};
        {
            std::lock_guard lock(state->mutex);
            state->http_seen.push_back(seen);
        }
        http::response<http::string_body> response{http::status::ok, 11};
        if (!rpc) {
            response.result(http::status::bad_request);
        } else if (seen.method == "teapot") {
            // An HTTP error whose body is plain text and not an RPC answer. Only HTTP knows this
            // method; on the other transports it gets "Method not found".
            response.result(http::status::unauthorized);
            response.body() = "no";
        } else {
            auto reply = fake_reply(*rpc, kRoot);
            // Returning destroys the socket, which closes the connection with no response at all.
            if (reply.hang_up) co_return;
            if (!reply.bytes) reply.delay = std::chrono::seconds(30);  // an answer that never comes
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), reply.delay);
                co_await timer.async_wait(kTuple);
            }
            response.body() = reply.bytes.value_or("");
        }
        response.set(http::field::content_type, "application/cbor");
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to come after the body is filled in.
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(socket, response, kTuple);
        if (write_ec || !request.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
        if (ec) co_return;
        {
            std::lock_guard lock(state->mutex);
            ++state->connections;
        }
        asio::co_spawn(state->io, serve_connection(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

FakeServer::FakeServer(Options options) : state_(std::make_shared<State>()) {
    state_->options = options;
    // Port 0 lets the system choose. The acceptor is listening once it is built, so a client may
    // connect as soon as the constructor returns, even before the thread accepts.
    state_->acceptor.emplace(state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = state_->acceptor->local_endpoint().port();
    // Spawned before the thread starts, because run returns at once when the context has no work.
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    thread_ = std::thread([state = state_] { state->io.run(); });
}

FakeServer::~FakeServer() {
    // Without the stop, the pending accept would keep run going and the join would never end.
    state_->io.stop();
    thread_.join();
    // Sessions stay parked with the stopped context; the port must stop taking connections.
    boost::system::error_code ignored;
    state_->acceptor->close(ignored);
}

std::vector<HttpSeen> FakeServer::http_seen() const {
    // Returns a copy made under the lock, since the server thread may add entries at any time.
    std::lock_guard lock(state_->mutex);
    return state_->http_seen;
}

std::vector<std::string> FakeServer::ws_targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_targets;
}

std::size_t FakeServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

// ---- the fake host: this binary, started with --stdio and VELKA_FAKE_DBHOST set ----

namespace {

// A pipe may hand over fewer bytes than asked for, so it reads on until n are there. False means
// end of file or an error, even if part of the data had arrived.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A frame is a length of four bytes, highest first, and then the body: 300 bytes start with 0, 0,
// 1, 44. The lock is held for the whole frame, so answers from different threads can't mix.
void write_frame(std::mutex& m, const std::string& bytes) {
    std::lock_guard lock(m);
    auto n = static_cast<std::uint32_t>(bytes.size());
    char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    std::string frame(head, 4);
    frame += bytes;
    const char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        ssize_t put = ::write(STDOUT_FILENO, p, left);
        if (put <= 0) ::_exit(0);
        p += put;
        left -= static_cast<std::size_t>(put);
    }
}

[[noreturn]] void run_fake_host() {
    Credentials root{env_or_empty("SURREALDB_USERNAME"), env_or_empty("SURREALDB_PASSWORD")};
    std::mutex write_mutex;
    for (;;) {
        unsigned char head[4];
        // End of input is the normal end of the host: it exits with 0 once the client closes the
        // pipe. A request that doesn't decode gives 2 and a hang-up 3.
        if (!read_exact(STDIN_FILENO, reinterpret_cast<char*>(head), 4)) ::_exit(0);
        // The reverse of write_frame: 0, 0, 1, 44 becomes 256 + 44 = 300. The bytes are unsigned,
        // so values above 127 don't turn negative.
        std::size_t n = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3];
        std::string body(n, '\0');
        if (!read_exact(STDIN_FILENO, body.data(), n)) ::_exit(0);
        auto request = cbor::decode(body);
        if (!request) ::_exit(2);
        auto reply = fake_reply(*request, root);
        if (reply.hang_up) ::_exit(3);
        if (!reply.bytes) continue;
        // One thread per answer, so a delayed one doesn't hold up the reading of later requests.
        // The reference to write_mutex stays valid because this function never returns and the
        // process ends through _exit.
        std::thread([reply = std::move(reply), &write_mutex] {
            std::this_thread::sleep_for(reply.delay);
            write_frame(write_mutex, *reply.bytes);
        }).detach();
    }
}

// Runs before main: when this binary is the fake host, it never reaches the tests.
const bool kIsFakeHost = [] {
    if (std::getenv("VELKA_FAKE_DBHOST") == nullptr) return false;
    auto argv = own_argv();
    // The variable alone isn't enough: use_fake_dbhost sets it in the test process, and children
    // inherit it. Only a start with --stdio as the sole argument becomes the host.
    if (argv.size() == 2 && argv[1] == Value("--stdio")) run_fake_host();
    return false;
}();

}  // namespace

// Makes this very binary the dbhost program for clients started afterwards; the variable set last
// is what the check before main looks for.
void use_fake_dbhost() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no closing zero, hence the byte kept free above. On failure the path is empty.
    self[n > 0 ? n : 0] = '\0';
    ::setenv("VELKA_DBHOST", self, 1);
    ::setenv("VELKA_FAKE_DBHOST", "1", 1);
}

}  // namespace platform::surreal::testing
