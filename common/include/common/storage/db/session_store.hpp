#pragma once
// The web session store: cookie sessions kept in the database, one record per session in the
// table "test_session_table" under the session id as its key, with the text fields `sessionid`,
// `sessionstore` (the data as JSON text), `sessionexpires` (Unix seconds in decimal) and, for a
// signed-in session, `sessionuser` (the user's id), by which a user's sessions are found.
//
// The store only reads and writes records and knows their lifetimes; the cookie and its
// attributes are the web router's session layer's. Any number of requests may use the store at
// once from any executor; it takes no lock.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"

namespace common::storage::db {

struct SessionSettings {
    std::string table_name = "test_session_table";
    // A session not saved for this long is gone; saving moves its expiry on.
    std::chrono::seconds lifetime = std::chrono::hours(6);
    std::chrono::seconds long_term_lifetime = std::chrono::days(60);
};

struct SessionRecord {
    std::string id;
    nlohmann::json data = nlohmann::json::object();  // key -> value
    bool long_term = false;
    std::int64_t expires = 0;  // Unix seconds
    std::optional<std::string> user_id;  // the signed-in user, when there is one

    bool operator==(const SessionRecord&) const = default;
};

class SessionStore {
public:
    SessionStore(SurrealDbClient db, SessionSettings settings) : db_(std::move(db)), settings_(std::move(settings)) {}

    const SessionSettings& settings() const { return settings_; }

    // The record under this id while it has not expired; none otherwise. A record that cannot be
    // read is deleted with a WARN and gives none, so the session starts afresh.
    asio::awaitable<Result<std::optional<SessionRecord>>> load(std::string id) const;
    // Creates or replaces the record.
    asio::awaitable<Result<void>> save(const SessionRecord& record) const;
    // Replaces the record only while it exists; false when it has been destroyed meanwhile (a
    // sign-out or a password change elsewhere), and nothing is written.
    asio::awaitable<Result<bool>> update_existing(const SessionRecord& record) const;
    asio::awaitable<Result<void>> destroy(std::string id) const;
    // Removes every session of the user, so each of them is signed out at its next request.
    asio::awaitable<Result<void>> destroy_all_for_user(std::string user_id) const;
    // Removes every record whose expiry has passed.
    asio::awaitable<Result<void>> delete_expired() const;

    // The expiry a record saved now gets.
    std::int64_t expiry_from_now(bool long_term) const;

private:
    surreal::Object record_params(const SessionRecord& record) const;

    SurrealDbClient db_;
    SessionSettings settings_;
};

// A new session id: 256 bits from OpenSSL's generator, base64url without padding (43 characters).
// The generator's failure is an InternalError.
Result<std::string> new_session_id();
// True for texts of that form, so a forged cookie never reaches a query.
bool is_session_id(std::string_view text);

// The store over a copy of the handle with the web settings, after removing expired records.
// Logs DEBUG "Creating session store".
asio::awaitable<Result<SessionStore>> create_session_store(const SurrealDbClient& db);

}  // namespace common::storage::db
