#pragma once
// Database tests on the real engine. A test binary starts each engine once, on first use, with
// root credentials made for this run: one `dbhost --stdio` (through SurrealDbClient::connect
// with "memory") and, for the WebSocket and HTTP transports, one `dbhost serve` on a free
// loopback port over a temporary folder. Each test gets a fresh namespace and database on the
// shared connection of its transport, so tests of one binary run one after another (as CTest
// and gtest run them) and never share data.
//
//   class NoteStorage : public testing::database::DatabaseTest {};
//   TEST_F(NoteStorage, stores_a_note) {
//       auto stored = run(db().store_item(note));
//       ...
//   }
//
//   class OnEveryTransport : public testing::database::TransportDatabaseTest {};
//   TEST_P(OnEveryTransport, ...) { ... }
//   INSTANTIATE_TEST_SUITE_P(Transports, OnEveryTransport, testing::database::kAllTransports,
//                            testing::database::transport_name);

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <string>

#include "common/storage/db.hpp"

namespace testing::database {

namespace asio = boost::asio;
using common::storage::db::SurrealDbClient;

enum class Transport { Memory, WebSocket, Http };

// The root user of this run's engines.
const platform::surreal::Credentials& root();

// "memory", or "ws://127.0.0.1:PORT" / "http://127.0.0.1:PORT" of this binary's `dbhost serve`,
// started on first use; a failure to start it is its text.
std::expected<std::string, std::string> address(Transport transport);

// A handle whose selection is a namespace and database no test used before, with the embedded
// migrations applied when asked. The handle shares its transport's connection with every other
// handle this gives out, so the previous test's handle now sees the new database.
std::expected<SurrealDbClient, std::string> fresh_database(Transport transport = Transport::Memory,
                                                           bool migrated = false);

// The executor that drives the shared connections.
asio::any_io_executor executor();

namespace detail {
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>& promise) {
    promise.set_value(co_await std::move(work));
}
}  // namespace detail

// Runs a coroutine there, on a strand of its own as the programs run theirs, and waits for its
// result.
template <class T>
T run(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(asio::make_strand(executor()), detail::deliver(std::move(work), promise),
                   [&promise](std::exception_ptr failure) {
                       if (failure) promise.set_exception(failure);
                   });
    return result.get();
}

// A fresh database on the memory engine per test; override migrated() to have the schema.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { open(Transport::Memory); }
    virtual bool migrated() const { return false; }
    void open(Transport transport);

    const SurrealDbClient& db() const { return *db_; }
    template <class T>
    static T run(asio::awaitable<T> work) {
        return database::run(std::move(work));
    }

private:
    std::optional<SurrealDbClient> db_;
};

// The same on the transport given as the test's parameter.
class TransportDatabaseTest : public DatabaseTest, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override { open(GetParam()); }
};

inline const auto kAllTransports = ::testing::Values(Transport::Memory, Transport::WebSocket, Transport::Http);
std::string transport_name(const ::testing::TestParamInfo<Transport>& info);

}  // namespace testing::database
