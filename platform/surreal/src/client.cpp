#include "platform/surreal/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/surreal/address.hpp"
#include "platform/surreal/cbor.hpp"
#include "transport.hpp"

namespace platform::surreal {

namespace detail {

namespace {

using Answer = std::expected<Value, Error>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

// One waiting request: a one-slot channel bound to the waiter's executor, so an answer read on
// the transport's strand resumes the waiter where it runs.
struct Slot {
    explicit Slot(const asio::any_io_executor& executor) : channel(executor, 1) {}
    Channel channel;
};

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

Answer answer_of(Value message) {
    if (const auto& error = message["error"]; !error.is_none()) {
        const auto* text = error["message"].as_text();
        return std::unexpected(Error::server(error["code"].as_int().value_or(0),
                                             text ? *text : to_surql(error)));
    }
    auto* object = message.as_object();
    Value* result = object ? object->find("result") : nullptr;
    return result ? std::move(*result) : Value();
}

}  // namespace

// The requests in flight on one connection, by id.
class CallTable final : public Inbox {
public:
    std::optional<Error> add(std::uint64_t id, std::shared_ptr<Slot> slot) {
        std::lock_guard lock(mutex_);
        if (closed_) return closed_;
        slots_.emplace(id, std::move(slot));
        return std::nullopt;
    }

    void drop(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        slots_.erase(id);
    }

    std::optional<Error> on_message(std::string_view bytes, std::optional<std::uint64_t> known_id) override {
        auto message = cbor::decode(bytes);
        if (!message) {
            auto error = Error::protocol("The database sent an answer that is not valid CBOR: " + message.error().message);
            if (!known_id) return error;
            on_failed(*known_id, std::move(error));
            return std::nullopt;
        }
        if (!message->as_object()) {
            auto error = Error::protocol("The database sent an answer that is not an object: " + to_surql(*message));
            if (!known_id) return error;
            on_failed(*known_id, std::move(error));
            return std::nullopt;
        }
        std::optional<std::uint64_t> id = known_id;
        if (!id) {
            // Notifications (live queries) carry no request id; nobody here asked for them.
            auto n = (*message)["id"].as_int();
            if (!n || *n < 0) return std::nullopt;
            id = static_cast<std::uint64_t>(*n);
        }
        deliver(*id, answer_of(std::move(*message)));
        return std::nullopt;
    }

    void on_failed(std::uint64_t id, Error error) override { deliver(id, std::unexpected(std::move(error))); }

    void on_closed(Error error) override {
        std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> waiting;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = error;
            waiting.swap(slots_);
        }
        for (auto& [id, slot] : waiting) slot->channel.try_send(boost::system::error_code{}, std::unexpected(error));
    }

private:
    void deliver(std::uint64_t id, Answer answer) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex_);
            auto it = slots_.find(id);
            if (it == slots_.end()) return;  // timed out or never asked: dropped
            slot = std::move(it->second);
            slots_.erase(it);
        }
        // Deferred, not sent here: handing the answer over may wake a sleeping thread of the
        // waiter's pool, a system call that would otherwise stall the reader for every answer.
        auto executor = slot->channel.get_executor();
        asio::defer(executor, [slot = std::move(slot), answer = std::move(answer)]() mutable {
            slot->channel.try_send(boost::system::error_code{}, std::move(answer));
        });
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots_;
    std::optional<Error> closed_;
};

class Connection {
public:
    Connection(std::shared_ptr<CallTable> calls, std::shared_ptr<Transport> transport, ClientOptions options)
        : calls_(std::move(calls)), transport_(std::move(transport)), options_(options) {}
    ~Connection() { transport_->close(); }

    asio::awaitable<Answer> call(std::string method, Array params) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        auto slot = std::make_shared<Slot>(executor);
        if (auto closed = calls_->add(id, slot)) co_return std::unexpected(*closed);

        transport_->send(id, encode_request(id, method, std::move(params)), idempotent(method));

        asio::steady_timer timer(executor, options_.request_timeout);
        auto outcome = co_await (slot->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            calls_->drop(id);
            co_return std::unexpected(Error::timeout(fmt::format("The database did not answer `{}` within {} ms",
                                                                 method, options_.request_timeout.count())));
        }
        auto [ec, answer] = std::get<0>(std::move(outcome));
        if (ec) co_return std::unexpected(Error::connection("The request was cancelled: " + ec.message()));
        co_return std::move(answer);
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
    ClientOptions options_;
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

Error unexpected_shape(std::string_view method, const Value& result) {
    return Error::protocol(fmt::format("The database answered `{}` with an unexpected {}: {}", method,
                                       result.kind_name(), to_surql(result)));
}

}  // namespace

asio::awaitable<std::expected<Client, Error>> Client::connect(asio::any_io_executor executor, std::string_view address,
                                                              Credentials root, ClientOptions options) {
    auto endpoint = parse_address(address);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto calls = std::make_shared<detail::CallTable>();
    detail::Connected transport;
    switch (endpoint->transport) {
        case Endpoint::Transport::WebSocket:
            transport = co_await detail::connect_websocket(executor, *endpoint, calls, options);
            break;
        case Endpoint::Transport::Http:
            transport = co_await detail::connect_http(executor, *endpoint, calls, options);
            break;
        case Endpoint::Transport::Memory:
            transport = co_await detail::connect_pipe(executor, root, calls, options);
            break;
    }
    if (!transport) co_return std::unexpected(transport.error());
    co_return Client(std::make_shared<detail::Connection>(std::move(calls), std::move(*transport), options));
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
    co_return std::unexpected(unexpected_shape("signin", *result));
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
    auto* statements = result->as_array();
    if (!statements) co_return std::unexpected(unexpected_shape("query", *result));
    std::vector<QueryEntry> entries;
    entries.reserve(statements->size());
    for (auto& statement : *statements) {
        auto* object = statement.as_object();
        const std::string* status = object ? statement["status"].as_text() : nullptr;
        if (!status) co_return std::unexpected(unexpected_shape("query", statement));
        QueryEntry entry{*status, {}, {}};
        if (auto* value = object->find("result")) entry.result = std::move(*value);
        if (const auto* time = statement["time"].as_text()) entry.time = *time;
        entries.push_back(std::move(entry));
    }
    co_return entries;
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
    co_return std::unexpected(unexpected_shape("version", *result));
}

void Client::close() const { connection_->close(); }

}  // namespace platform::surreal
