#pragma once
// The SurrealDB RPC client. One Client is one connection (WebSocket, a child's pipes, or a pool
// of HTTP keep-alive connections) that carries any number of requests at once, matched to their
// answers by id; an answer nobody waits for any more is dropped.
//
// Threads: every operation may be called from any thread and any executor, concurrently. A
// WebSocket or pipe connection reads and writes on a thread of its own (HTTP on a strand of the
// executor given to connect); the table of waiting requests is guarded by a mutex, and each
// answer is handed to its waiter on the waiter's own executor, the answers of one executor in
// batches, one batch at a time. What the callers of a batch send next goes out when the batch has
// been handed out, so a caller must not block its thread waiting on another request. Copies of
// a Client share the connection; it closes when the last copy goes.
//
// Failures: every request times out after ClientOptions::request_timeout. When an established
// WebSocket breaks, every waiting request fails with an ErrorKind::Connection error and is never
// sent again (a write might have run), and the client connects again, after a pause that doubles
// from 100 ms up to 2 s between attempts. A WebSocket session holds the sign-in and selection, so
// a new connection first signs in and selects as the old one had; only then do requests use it.
// Until then every request fails at once with the failure that broke the connection, or that of
// the last attempt to connect again. Connecting the first time is tried once. HTTP carries no session: its
// pool opens fresh connections as needed, and namespace, database and the root credentials go
// with every request once use/signin have succeeded. A pipe's child host holds the data, so a
// new child would be an empty database: once it is gone every request fails, as after close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/surreal/error.hpp"
#include "platform/surreal/value.hpp"

namespace platform::surreal {

namespace asio = boost::asio;

struct Credentials {
    std::string user;
    std::string pass;
};

struct ClientOptions {
    // Also bounds connecting (resolve, TCP, TLS and WebSocket handshakes, starting the host).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// One statement's entry in a query answer. A statement that failed has status "ERR" and its
// message as a text in result; callers must read the status of every statement they rely on.
struct QueryEntry {
    std::string status;
    Value result;
    std::string time;

    bool ok() const { return status == "OK"; }
};

namespace detail {
class Connection;
}

class Client {
public:
    // Connects to the address (see parse_address). For `memory` the root credentials are handed
    // to the child host, in its environment, which defines the root user from them; other
    // transports ignore them here.
    static asio::awaitable<std::expected<Client, Error>> connect(asio::any_io_executor executor,
                                                                 std::string_view address, Credentials root,
                                                                 ClientOptions options = {});

    // Connects, signs in as root and selects namespace and database; the first failure is
    // returned as it is and nothing is retried.
    static asio::awaitable<std::expected<Client, Error>> open(asio::any_io_executor executor, std::string_view address,
                                                              Credentials root, std::string ns, std::string db,
                                                              ClientOptions options = {});

    // Any RPC method; the result as the server sent it.
    asio::awaitable<std::expected<Value, Error>> call(std::string method, Array params) const;

    // Root sign-in; gives the session token.
    asio::awaitable<std::expected<std::string, Error>> signin(Credentials root) const;
    asio::awaitable<std::expected<void, Error>> use(std::string ns, std::string db) const;
    // The text's statements with named parameters bound; one entry per statement.
    asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> query(std::string text, Object params = {}) const;
    asio::awaitable<std::expected<void, Error>> ping() const;
    asio::awaitable<std::expected<std::string, Error>> version() const;

    // Closes the connection now; waiting requests fail. Copies see the closed connection.
    void close() const;

private:
    explicit Client(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<detail::Connection> connection_;
};

}  // namespace platform::surreal
