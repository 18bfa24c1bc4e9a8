#include "platform/surreal/client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "platform/surreal/address.hpp"
#include "platform/surreal/cbor.hpp"
#include "answer.hpp"
#include "call_table.hpp"
#include "transport.hpp"

namespace platform::surreal {

namespace detail {

namespace {

// Messages are built outside coroutines: g++ 12 miscompiles braced initializer lists in them
// (double destruction of the list's elements).
std::string encode_request(std::uint64_t id, const std::string& method, Array params) {
    Object request;
    request.append("id", id);
    request.append("method", method);
    request.append("params", std::move(params));
    return cbor::encode(request);
}

// Methods that read or set the session and change no data; a query may hold any statement.
bool idempotent(std::string_view method) {
    for (std::string_view safe : {"ping", "version", "info", "use", "signin", "select"})
        if (method == safe) return true;
    return false;
}

}  // namespace

class Connection {
public:
    Connection(std::shared_ptr<CallTable> calls, std::shared_ptr<Transport> transport)
        : calls_(std::move(calls)), transport_(std::move(transport)) {}
    ~Connection() { transport_->close(); }

    asio::awaitable<Answer> call(std::string method, Array params) {
        const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        auto reply = std::make_shared<Reply>();
        auto message = encode_request(id, method, std::move(params));
        const bool safe = idempotent(method);
        if (auto closed = calls_->add(id, reply, std::move(method))) co_return std::unexpected(*closed);
        transport_->send(id, std::move(message), safe);
        co_return co_await reply->wait(asio::use_awaitable);
    }

    // Gives the credentials stateless transports send from now on, and the ones before.
    std::optional<Credentials> remember_root(std::optional<Credentials> root) {
        std::lock_guard lock(session_mutex_);
        std::swap(session_.root, root);
        transport_->set_session(session_);
        return root;
    }

    void remember_selection(std::string ns, std::string db) {
        std::lock_guard lock(session_mutex_);
        session_.ns = std::move(ns);
        session_.db = std::move(db);
        transport_->set_session(session_);
    }

    void close() { transport_->close(); }

private:
    std::shared_ptr<CallTable> calls_;
    std::shared_ptr<Transport> transport_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex session_mutex_;
    SessionState session_;
};

Error connect_failure(const Endpoint& endpoint, std::string_view reason) {
    return Error::connection(fmt::format("Cannot connect to the database at {}:{}: {}", endpoint.host,
                                         endpoint.port, reason));
}

}  // namespace detail

namespace {

Array signin_params(const Credentials& root) {
    Object credentials;
    credentials.append("user", root.user);
    credentials.append("pass", root.pass);
    Array params;
    params.emplace_back(std::move(credentials));
    return params;
}

Array use_params(const std::string& ns, const std::string& db) {
    Array params;
    params.emplace_back(ns);
    params.emplace_back(db);
    return params;
}

Array query_params(std::string text, Object bound) {
    Array params;
    params.emplace_back(std::move(text));
    params.emplace_back(std::move(bound));
    return params;
}


}  // namespace

asio::awaitable<std::expected<Client, Error>> Client::connect(asio::any_io_executor executor, std::string_view address,
                                                              Credentials root, ClientOptions options) {
    auto endpoint = parse_address(address);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    // A WebSocket or pipe gets a thread of its own for its I/O and its requests' deadlines.
    std::shared_ptr<detail::IoThread> io;
    if (endpoint->transport != Endpoint::Transport::Http) io = std::make_shared<detail::IoThread>();
    auto calls = std::make_shared<detail::CallTable>(io ? io->executor() : executor, options.request_timeout, io);
    detail::Connected transport;
    switch (endpoint->transport) {
        case Endpoint::Transport::WebSocket:
            transport = co_await detail::connect_websocket(executor, io, *endpoint, calls, options);
            break;
        case Endpoint::Transport::Http:
            transport = co_await detail::connect_http(executor, *endpoint, calls, options);
            break;
        case Endpoint::Transport::Memory:
            transport = co_await detail::connect_pipe(io, root, calls, options);
            break;
    }
    if (!transport) co_return std::unexpected(transport.error());
    co_return Client(std::make_shared<detail::Connection>(std::move(calls), std::move(*transport)));
}

asio::awaitable<std::expected<Client, Error>> Client::open(asio::any_io_executor executor, std::string_view address,
                                                           Credentials root, std::string ns, std::string db,
                                                           ClientOptions options) {
    auto client = co_await connect(executor, address, root, options);
    if (!client) co_return client;
    // g++ 12 mishandles co_await inside an if-statement's initializer: plain statements here.
    auto signed_in = co_await client->signin(std::move(root));
    if (!signed_in) co_return std::unexpected(signed_in.error());
    auto used = co_await client->use(std::move(ns), std::move(db));
    if (!used) co_return std::unexpected(used.error());
    co_return client;
}

asio::awaitable<std::expected<Value, Error>> Client::call(std::string method, Array params) const {
    auto connection = connection_;  // the connection outlives this call even if the Client goes
    co_return co_await connection->call(std::move(method), std::move(params));
}

asio::awaitable<std::expected<std::string, Error>> Client::signin(Credentials root) const {
    auto connection = connection_;
    // Over HTTP the sign-in itself must carry the credentials; a refused one puts back the old.
    auto previous = connection->remember_root(root);
    auto result = co_await connection->call("signin", signin_params(root));
    if (!result) {
        connection->remember_root(std::move(previous));
        co_return std::unexpected(result.error());
    }
    // Servers answer a token; some answer NONE for a root sign-in without a token.
    if (const auto* token = result->as_text()) co_return *token;
    if (result->is_nullish()) co_return std::string();
    co_return std::unexpected(detail::unexpected_shape("signin", *result));
}

asio::awaitable<std::expected<void, Error>> Client::use(std::string ns, std::string db) const {
    auto connection = connection_;
    auto result = co_await connection->call("use", use_params(ns, db));
    if (!result) co_return std::unexpected(result.error());
    connection->remember_selection(std::move(ns), std::move(db));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> Client::query(std::string text, Object params) const {
    auto connection = connection_;
    auto result = co_await connection->call("query", query_params(std::move(text), std::move(params)));
    if (!result) co_return std::unexpected(result.error());
    auto entries = detail::query_entries(std::move(*result));
    if (!entries) co_return std::unexpected(entries.error());
    co_return std::move(*entries);
}

asio::awaitable<std::expected<void, Error>> Client::ping() const {
    auto result = co_await call("ping", Array{});
    if (!result) co_return std::unexpected(result.error());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::string, Error>> Client::version() const {
    auto result = co_await call("version", Array{});
    if (!result) co_return std::unexpected(result.error());
    if (const auto* text = result->as_text()) co_return *text;
    co_return std::unexpected(detail::unexpected_shape("version", *result));
}

void Client::close() const { connection_->close(); }

}  // namespace platform::surreal
