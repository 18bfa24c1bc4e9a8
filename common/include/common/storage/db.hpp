#pragma once
// SurrealDbClient, the system's one handle to its database: connected, signed in as root, with
// namespace and database selected. It is a cheap shared copy: every copy talks over the same
// connection with the same sign-in and selection (the client's connection is reference-counted
// and closes with the last copy), so states hold it by value and hand out a reference. Every
// operation may run concurrently from any executor; nothing here takes a lock.
//
// Failures: connect gives the database client's error as it is (start-up prints it); every other
// operation gives AppError, a database failure being AppError::Database.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/field_patch.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/stored_object.hpp"
#include "platform/surreal/client.hpp"

namespace common::storage::db {

namespace asio = boost::asio;
namespace surreal = platform::surreal;
using types::FieldPatch;
using types::QueryAnswer;
using types::StoredObject;

// The operations below bind every temporary to a named local before co_await: g++ 12 destroys
// temporaries made inside a co_await expression twice.
class SurrealDbClient {
public:
    // Address forms: "memory" / "mem://" (a private `dbhost --stdio` child), ws(s):// and
    // http(s):// servers; others are refused with the client's address messages. Signs in as
    // root and selects the namespace, then the database; nothing is retried. The connection
    // runs on the calling coroutine's executor.
    static asio::awaitable<std::expected<SurrealDbClient, surreal::Error>> connect(
        std::string address, std::string username, std::string password, std::string ns, std::string database);

    explicit SurrealDbClient(surreal::Client client) : client_(std::move(client)) {}

    // The connected client, for what the handle does not wrap (use, ping, version, raw calls).
    const surreal::Client& client() const { return client_; }

    // One SurrealQL text with named, bound parameters; read the answer with take_all,
    // take_one, expect_ok or expect_all_ok.
    // The text need live only until the query is awaited (constants do).
    asio::awaitable<QueryAnswer> query(std::string_view text, surreal::Object params = {}) const;

    // Brings the schema up to date from the embedded migrations; a failure is
    // AppError::InternalError with the runner's text. Logs DEBUG "Applying migrations".
    asio::awaitable<Result<void>> apply_migrations() const;

    // One transaction of REBUILD INDEX IF EXISTS for the full-text indexes of chunks and
    // entities (never the vector indexes: the engine cannot rebuild a populated one); an index
    // that does not exist is skipped, a statement that fails is AppError::Database. Logs DEBUG
    // "Rebuilding indexes".
    asio::awaitable<Result<void>> rebuild_indexes() const;

    // Creates the record under (table_name, id) with its written form; never overwrites: an
    // existing id is the database's "already exists" error and the stored record stays.
    // Gives the record as the database stored it.
    template <StoredObject T>
    asio::awaitable<Result<std::optional<T>>> store_item(T item) const {
        auto params = record_params(T::table_name, std::string(types::get_id(item)));
        params.append("content", content_of(types::to_stored(item)));
        auto answer = co_await query(kCreateRecord, std::move(params));
        co_return types::take_one<T>(answer, 0);
    }

    // Creates every record, each under its own id, in one transaction: all of them or, when one
    // is refused, none.
    template <StoredObject T>
    asio::awaitable<Result<void>> store_items(const std::vector<T>& items) const {
        surreal::Array records;
        records.reserve(items.size());
        for (const auto& item : items) {
            surreal::Object record;
            record.append("id", std::string(types::get_id(item)));
            record.append("content", content_of(types::to_stored(item)));
            records.push_back(std::move(record));
        }
        surreal::Object params;
        params.append("table", T::table_name);
        params.append("records", std::move(records));
        auto answer = co_await query(kCreateRecords, std::move(params));
        co_return types::expect_all_ok(answer);
    }

    // The record with this key, or none.
    template <StoredObject T>
    asio::awaitable<Result<std::optional<T>>> get_item(std::string id) const {
        auto params = record_params(T::table_name, std::move(id));
        auto answer = co_await query(kSelectRecord, std::move(params));
        co_return types::take_one<T>(answer, 0);
    }

    // Deletes the record with this key and gives it as it was, or none when there was none.
    template <StoredObject T>
    asio::awaitable<Result<std::optional<T>>> delete_item(std::string id) const {
        auto params = record_params(T::table_name, std::move(id));
        auto answer = co_await query(kDeleteRecord, std::move(params));
        co_return types::take_one<T>(answer, 0);
    }

    // Every record of the type's table, of all users.
    template <StoredObject T>
    asio::awaitable<Result<std::vector<T>>> select_all() const {
        surreal::Object params;
        params.append("table", T::table_name);
        auto answer = co_await query(kSelectTable, std::move(params));
        co_return types::take_all<T>(answer, 0);
    }

    // Applies the patch to the record with this key and gives it after the change; none when no
    // record has the key (nothing is created).
    template <StoredObject T>
    asio::awaitable<Result<std::optional<T>>> patch_item(std::string id, FieldPatch patch) const {
        auto params = record_params(T::table_name, std::move(id));
        params.append("patches", patch.operations());
        auto answer = co_await query(kPatchRecord, std::move(params));
        co_return types::take_one<T>(answer, 0);
    }

private:
    static constexpr std::string_view kSelectTable = "SELECT * FROM type::table($table);";
    // UPDATE of a record id that does not exist changes nothing and gives no row.
    static constexpr std::string_view kPatchRecord = "UPDATE type::thing($table, $id) PATCH $patches RETURN AFTER;";
    static constexpr std::string_view kCreateRecord = "CREATE ONLY type::thing($table, $id) CONTENT $content;";
    static constexpr std::string_view kCreateRecords =
        "BEGIN TRANSACTION;\n"
        "FOR $record IN $records { CREATE type::thing($table, $record.id) CONTENT $record.content; };\n"
        "COMMIT TRANSACTION;";
    static constexpr std::string_view kSelectRecord = "SELECT * FROM ONLY type::thing($table, $id);";
    static constexpr std::string_view kDeleteRecord = "DELETE type::thing($table, $id) RETURN BEFORE;";

    static surreal::Object record_params(std::string_view table, std::string id);
    // The written form without `id`: the record id carries the key.
    static surreal::Value content_of(surreal::Value written);

    surreal::Client client_;
};

// A state that holds the shared handle (the web state, the API state).
template <class State>
concept ProvidesDb = requires(const State& state) {
    { state.db() } -> std::convertible_to<const SurrealDbClient&>;
};

}  // namespace common::storage::db
