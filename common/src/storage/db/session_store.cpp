/*
 * Keeps browser sessions as database records and makes and checks their ids. Each record holds its
 * data as JSON text, its expiry as decimal text in Unix seconds, and an optional user.
 * record_params writes that layout and read_record reads it back, so the two must change together,
 * along with the queries that name the fields. create_session_store sweeps expired records before
 * it hands out a store.
 */
#include "common/storage/db/session_store.hpp"

#include <openssl/rand.h>

#include <array>

#include "platform/log/log.hpp"

namespace common::storage::db {
namespace {

constexpr std::string_view kTarget = "common::storage::db";

// ONLY yields the record itself instead of an array holding it, which is why load can pass the row
// straight to read_record.
constexpr std::string_view kSelectSession = "SELECT * FROM ONLY type::thing($table, $id);";
constexpr std::string_view kUpsertSession =
    "UPSERT type::thing($table, $id) CONTENT { sessionid: $id, sessionstore: $store, sessionexpires: $expires, "
    "sessionuser: $user };";
// Writes only a record that still exists (the engine's UPDATE of a missing id creates it, so the
// condition on a field of the stored record): a session that has ended stays ended.
constexpr std::string_view kUpdateSession =
    "UPDATE type::thing($table, $id) CONTENT { sessionid: $id, sessionstore: $store, sessionexpires: $expires, "
    "sessionuser: $user } WHERE sessionid = $id RETURN VALUE sessionid;";
constexpr std::string_view kDeleteSession = "DELETE type::thing($table, $id);";
// Matches on the stored user, so sessions saved without one are left alone.
constexpr std::string_view kDeleteUserSessions = "DELETE type::table($table) WHERE sessionuser = $user;";
// A record whose expiry is no decimal text can never load; it goes too, and its cast is never
// reached (a failed cast would fail the whole sweep, and with it the start).
constexpr std::string_view kDeleteExpired =
    "DELETE type::table($table) WHERE !type::is::string(sessionexpires) OR !string::is::numeric(sessionexpires) "
    "OR <int> sessionexpires <= $now;";

constexpr std::size_t kIdBytes = 32;
constexpr std::size_t kIdLength = 43;  // base64url of 32 bytes, unpadded

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reports a malformed record as a database decode error, the same error family a failed query
// gives.
AppError unreadable(std::string what) {
    return AppError(surreal::Error::decode("cannot read session record: " + std::move(what)));
}

// sessionstore holds {"data": {...}, "long_term": bool}.
Result<SessionRecord> read_record(const surreal::Value& row, std::string id) {
    // as_text gives null when the field is absent or is not a text, and both cases are refused
    // below.
    const auto* store = row["sessionstore"].as_text();
    const auto* expires = row["sessionexpires"].as_text();
    if (!store || !expires) return std::unexpected(unreadable("sessionstore and sessionexpires must be texts"));
    SessionRecord record{std::move(id)};
    try {
        // Malformed JSON, a missing data key, a long_term of the wrong type and an expiry that is
        // no number or too large all throw, and the catch below turns each into an unreadable
        // record. Only long_term may be absent; it then counts as false.
        auto parsed = nlohmann::json::parse(*store);
        record.data = parsed.at("data");
        record.long_term = parsed.value("long_term", false);
        record.expires = std::stoll(*expires);
    } catch (const std::exception& e) {
        return std::unexpected(unreadable(e.what()));
    }
    if (!record.data.is_object()) return std::unexpected(unreadable("data is not a map"));
    if (const auto* user = row["sessionuser"].as_text()) record.user_id = *user;
    return record;
}

}  // namespace

asio::awaitable<Result<std::optional<SessionRecord>>> SessionStore::load(std::string id) const {
    surreal::Object params{{"table", settings_.table_name}, {"id", id}};
    auto answer = co_await db_.query(kSelectSession, std::move(params));
    auto row = types::statement_value(answer, 0);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // No record under this id is an ordinary answer, not an error: the caller gets an empty
    // optional.
    if ((*row)->is_nullish()) co_return std::optional<SessionRecord>{};
    // id is passed as a copy because destroy still needs it if the record cannot be read.
    auto record = read_record(**row, id);
    if (!record) {
        // A record that cannot be read stays unreadable: starting afresh beats failing every
        // request of that browser. It goes, so the next request does not meet it again.
        platform::log::warn(kTarget, "Unreadable session record replaced by a fresh session",
                            {{"error", record.error().display()}});
        auto removed = co_await destroy(std::move(id));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        co_return std::optional<SessionRecord>{};
    }
    // A session ends in the very second of its expiry, the same limit the sweep uses. The expired
    // record is not deleted here; delete_expired removes it.
    if (record->expires <= unix_now()) co_return std::optional<SessionRecord>{};
    co_return std::optional<SessionRecord>(std::move(*record));
}

// Shared by save and update_existing, whose queries use the same five parameters.
surreal::Object SessionStore::record_params(const SessionRecord& record) const {
    nlohmann::json store{{"data", record.data}, {"long_term", record.long_term}};
    return surreal::Object{{"table", settings_.table_name},
                           {"id", record.id},
                           {"store", store.dump()},
                           {"expires", std::to_string(record.expires)},
                           {"user", record.user_id ? surreal::Value(*record.user_id) : surreal::Value::none()}};
}

// Creates the record if it is missing and otherwise replaces it whole. Where an ended session must
// not come back, update_existing is the one to use.
asio::awaitable<Result<void>> SessionStore::save(const SessionRecord& record) const {
    auto answer = co_await db_.query(kUpsertSession, record_params(record));
    co_return types::expect_ok(answer, 0);
}

// Returns true if the record was still there and has been written, and false if it had gone.
asio::awaitable<Result<bool>> SessionStore::update_existing(const SessionRecord& record) const {
    auto answer = co_await db_.query(kUpdateSession, record_params(record));
    auto written = types::statement_value(answer, 0);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The query returns one sessionid for each record written, so an empty array means that the
    // condition matched nothing.
    const auto* rows = (*written)->as_array();
    co_return rows != nullptr && !rows->empty();
}

asio::awaitable<Result<void>> SessionStore::destroy(std::string id) const {
    surreal::Object params{{"table", settings_.table_name}, {"id", std::move(id)}};
    auto answer = co_await db_.query(kDeleteSession, std::move(params));
    co_return types::expect_ok(answer, 0);
}

asio::awaitable<Result<void>> SessionStore::destroy_all_for_user(std::string user_id) const {
    surreal::Object params{{"table", settings_.table_name}, {"user", std::move(user_id)}};
    auto answer = co_await db_.query(kDeleteUserSessions, std::move(params));
    co_return types::expect_ok(answer, 0);
}

asio::awaitable<Result<void>> SessionStore::delete_expired() const {
    // The time comes from this process, as it does in load, so both judge expiry by the same
    // clock.
    surreal::Object params{{"table", settings_.table_name}, {"now", unix_now()}};
    auto answer = co_await db_.query(kDeleteExpired, std::move(params));
    co_return types::expect_ok(answer, 0);
}

// The lifetime's count is added to Unix seconds, so both lifetimes must be durations in seconds.
std::int64_t SessionStore::expiry_from_now(bool long_term) const {
    return unix_now() + (long_term ? settings_.long_term_lifetime : settings_.lifetime).count();
}

Result<std::string> new_session_id() {
    std::array<unsigned char, kIdBytes> bytes{};
    // RAND_bytes reports success only with 1. Going on after a failure would build the id from the
    // zeroed array.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::unexpected(AppError::internal("the random generator failed to make a session id"));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string id;
    id.reserve(kIdLength);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // Bits enter at the low end and leave six at a time from the top of the unread ones. Bytes
        // FF 00 give index 63, '_', with two bits left over, then 110000, index 48, 'w', with four
        // left. Bits already used stay in buffer, and the mask hides them.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            id += kAlphabet[(buffer >> bits) & 0x3F];
        }
    }
    // 32 bytes are 256 bits: 42 full characters use 252, and the last four bits, padded with two
    // zeros on the right, make the 43rd. Bits 1111 become 111100, index 60, '8'.
    if (bits > 0) id += kAlphabet[(buffer << (6 - bits)) & 0x3F];
    return id;
}

// Checks only length and alphabet, the shape new_session_id produces. Whether such a session
// exists is for load to answer.
bool is_session_id(std::string_view text) {
    if (text.size() != kIdLength) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

asio::awaitable<Result<SessionStore>> create_session_store(const SurrealDbClient& db) {
    platform::log::debug(kTarget, "Creating session store");
    SessionStore store(db, SessionSettings{});
    // A failed sweep fails the creation, so no store is returned when the database refuses this
    // query.
    auto swept = co_await store.delete_expired();
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    co_return store;
}

}  // namespace common::storage::db
