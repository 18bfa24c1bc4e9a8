#include "platform/surreal/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/surreal/address.hpp"
#include "platform/surreal/cbor.hpp"
#include "answer.hpp"
#include "platform/log/log.hpp"
#include "call_table.hpp"
#include "reconnect_delay.hpp"
#include "transport.hpp"

namespace platform::surreal {

namespace detail {

namespace {

namespace log = platform::log;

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

constexpr std::string_view kLogTarget = "platform::surreal";

// A link: one connection to the server with its table of waiting requests.
struct Link {
    std::shared_ptr<CallTable> calls;
    std::shared_ptr<Transport> transport;
};

// Connects `endpoint` once. `executor` runs HTTP's pool; a WebSocket or pipe runs on `io`.
asio::awaitable<std::expected<Link, Error>> open_link(asio::any_io_executor executor, std::shared_ptr<IoThread> io,
                                                      const Endpoint& endpoint, const Credentials& root,
                                                      const ClientOptions& options) {
    auto calls = std::make_shared<CallTable>(io ? io->executor() : executor, options.request_timeout, io);
    Connected transport;
    switch (endpoint.transport) {
        case Endpoint::Transport::WebSocket:
            transport = co_await connect_websocket(executor, io, endpoint, calls, options);
            break;
        case Endpoint::Transport::Http:
            transport = co_await connect_http(executor, endpoint, calls, options);
            break;
        case Endpoint::Transport::Memory:
            transport = co_await connect_pipe(io, root, calls, options);
            break;
    }
    if (!transport) co_return std::unexpected(transport.error());
    co_return Link{std::move(calls), std::move(*transport)};
}

asio::awaitable<Answer> call_on(const Link& link, std::uint64_t id, std::string method, Array params) {
    auto reply = std::make_shared<Reply>();
    auto message = encode_request(id, method, std::move(params));
    const bool safe = idempotent(method);
    if (auto closed = link.calls->add(id, reply, std::move(method))) co_return std::unexpected(*closed);
    link.transport->send(id, std::move(message), safe);
    co_return co_await reply->wait(asio::use_awaitable);
}

// The pause between attempts to connect again; stopping it ends the attempts.
struct Pause : std::enable_shared_from_this<Pause> {
    explicit Pause(std::shared_ptr<IoThread> thread) : io(std::move(thread)), timer(io->executor()) {}
    std::shared_ptr<IoThread> io;  // first: it outlives the timer
    asio::steady_timer timer;      // on io
    bool stopped = false;          // on io

    void stop() {
        asio::post(io->executor(), [self = shared_from_this()] {
            self->stopped = true;
            self->timer.cancel();
        });
    }
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Endpoint endpoint, ClientOptions options, std::shared_ptr<IoThread> io, Link link)
        : endpoint_(std::move(endpoint)), options_(options), io_(std::move(io)), link_(std::move(link)) {}
    ~Connection() {
        if (pause_) pause_->stop();
        if (link_) link_->transport->close();
    }

    static std::shared_ptr<Connection> start(Endpoint endpoint, ClientOptions options, std::shared_ptr<IoThread> io,
                                             Link link) {
        auto connection = std::make_shared<Connection>(std::move(endpoint), options, std::move(io), link);
        connection->watch(link);
        return connection;
    }

    asio::awaitable<Answer> call(std::string method, Array params) {
        auto link = current();
        if (!link) co_return std::unexpected(link.error());
        const std::uint64_t id = next_id();
        co_return co_await call_on(*link, id, std::move(method), std::move(params));
    }

    // Gives the credentials stateless transports send from now on, and the ones before.
    std::optional<Credentials> remember_root(std::optional<Credentials> root) {
        std::lock_guard lock(session_mutex_);
        std::swap(session_.root, root);
        set_session_locked();
        return root;
    }

    void remember_selection(std::string ns, std::string db) {
        std::lock_guard lock(session_mutex_);
        session_.ns = std::move(ns);
        session_.db = std::move(db);
        set_session_locked();
    }

    void close() {
        std::optional<Link> link;
        std::shared_ptr<Pause> pause;
        {
            std::lock_guard lock(link_mutex_);
            closed_ = true;
            down_ = Error::connection("The connection to the database was closed");
            link.swap(link_);
            pause.swap(pause_);
        }
        if (pause) pause->stop();
        if (link) link->transport->close();
    }

private:
    std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    std::expected<Link, Error> current() {
        std::lock_guard lock(link_mutex_);
        if (!link_) return std::unexpected(down_);
        return *link_;
    }

    void set_session_locked() {
        std::lock_guard lock(link_mutex_);
        if (link_) link_->transport->set_session(session_);
    }

    SessionState session() {
        std::lock_guard lock(session_mutex_);
        return session_;
    }

    void watch(const Link& link) {
        link.calls->when_closed([weak = weak_from_this(), calls = link.calls.get()](const Error& error) {
            if (auto self = weak.lock()) self->lost(calls, error);
        });
    }

    // Only a WebSocket is connected again: HTTP opens connections as it needs them, and a pipe's
    // child held the data, so a new one would be a silently empty database.
    void lost(const CallTable* calls, const Error& error) {
        std::shared_ptr<Pause> pause;
        {
            std::lock_guard lock(link_mutex_);
            if (closed_ || !link_ || link_->calls.get() != calls) return;
            link_.reset();
            // Requests meanwhile fail with why the link is gone, or why the last attempt failed.
            down_ = error;
            if (endpoint_.transport != Endpoint::Transport::WebSocket) return;
            pause = pause_ = std::make_shared<Pause>(io_);
        }
        log::warn(kLogTarget, "The connection to the database broke; reconnecting", {{"error", error.display()}});
        asio::co_spawn(io_->executor(), reconnect(weak_from_this(), std::move(pause)), asio::detached);
    }

    // Connects again after a pause that grows with each failed attempt, signs in and selects as
    // the session had, and only then gives the new link to requests. Holds the connection only
    // between its waits, so that a client let go meanwhile is not kept.
    static asio::awaitable<void> reconnect(std::weak_ptr<Connection> weak, std::shared_ptr<Pause> pause) {
        for (unsigned attempt = 0;; ++attempt) {
            pause->timer.expires_after(reconnect_delay(attempt));
            co_await pause->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (pause->stopped) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            auto endpoint = self->endpoint_;
            auto options = self->options_;
            auto session = self->session();
            self.reset();
            const Credentials unused;  // a pipe is never connected again
            auto link = co_await open_link(pause->io->executor(), pause->io, endpoint, unused, options);
            std::optional<Error> failed;
            if (!link) failed = link.error();
            if (!failed) failed = co_await resume_session(weak, *link, std::move(session));
            self = weak.lock();
            if (!failed && self && self->restore(*link)) {
                log::info(kLogTarget, "Reconnected to the database");
                co_return;
            }
            if (link) link->transport->close();
            // Closed or let go meanwhile: nobody waits for the connection any more.
            if (!failed || !self) co_return;
            self->still_away(*failed);
        }
    }

    // The sign-in and selection the session had, on a new link before anyone else uses it.
    static asio::awaitable<std::optional<Error>> resume_session(std::weak_ptr<Connection> weak, Link link,
                                                                SessionState session) {
        if (session.root) {
            auto signed_in = co_await call_as(weak, link, "signin", signin_params(*session.root));
            if (!signed_in) co_return signed_in.error();
        }
        if (!session.ns.empty()) {
            auto used = co_await call_as(weak, link, "use", use_params(session.ns, session.db));
            if (!used) co_return used.error();
        }
        co_return std::nullopt;
    }

    // A call on `link` with the next id of the connection, held only while the id is taken.
    static asio::awaitable<Answer> call_as(std::weak_ptr<Connection> weak, const Link& link, std::string method,
                                           Array params) {
        auto self = weak.lock();
        if (!self) co_return std::unexpected(Error::connection("The connection to the database was closed"));
        const auto id = self->next_id();
        self.reset();
        co_return co_await call_on(link, id, std::move(method), std::move(params));
    }

    void still_away(const Error& error) {
        std::lock_guard lock(link_mutex_);
        if (!closed_) down_ = error;
    }

    bool restore(const Link& link) {
        {
            std::lock_guard lock(link_mutex_);
            if (closed_) return false;
            link_ = link;
            pause_.reset();
        }
        watch(link);
        return true;
    }

    const Endpoint endpoint_;
    const ClientOptions options_;
    std::shared_ptr<IoThread> io_;  // null for HTTP
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex session_mutex_;  // before link_mutex_ when both are taken
    SessionState session_;
    std::mutex link_mutex_;
    std::optional<Link> link_;  // none while away
    Error down_;                // why there is no link
    std::shared_ptr<Pause> pause_;  // while reconnecting
    bool closed_ = false;
};

Error connect_failure(const Endpoint& endpoint, std::string_view reason) {
    return Error::connection(fmt::format("Cannot connect to the database at {}:{}: {}", endpoint.host,
                                         endpoint.port, reason));
}

}  // namespace detail

asio::awaitable<std::expected<Client, Error>> Client::connect(asio::any_io_executor executor, std::string_view address,
                                                              Credentials root, ClientOptions options) {
    auto endpoint = parse_address(address);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    // A WebSocket or pipe gets a thread of its own for its I/O and its requests' deadlines.
    std::shared_ptr<detail::IoThread> io;
    if (endpoint->transport != Endpoint::Transport::Http) io = std::make_shared<detail::IoThread>();
    auto link = co_await detail::open_link(executor, io, *endpoint, root, options);
    if (!link) co_return std::unexpected(link.error());
    co_return Client(detail::Connection::start(std::move(*endpoint), options, std::move(io), std::move(*link)));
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
    auto result = co_await connection->call("signin", detail::signin_params(root));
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
    auto result = co_await connection->call("use", detail::use_params(ns, db));
    if (!result) co_return std::unexpected(result.error());
    connection->remember_selection(std::move(ns), std::move(db));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> Client::query(std::string text, Object params) const {
    auto connection = connection_;
    auto result = co_await connection->call("query", detail::query_params(std::move(text), std::move(params)));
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
