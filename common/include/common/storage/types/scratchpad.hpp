#pragma once
// A user's free-text note, saved as it is typed, that can be archived (optionally marked as
// handed to ingestion) and restored. Every operation on one scratchpad checks it first: NotFound
// "Scratchpad not found", then Auth "You don't have access to this scratchpad". Changes are
// field patches applied only to the owner's record; a record that vanished between the check
// and the change is NotFound, never a silent success. Saves, archiving and ingestion test the
// owner and the archive state in their own writes, as requests on one scratchpad overlap.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

namespace asio = boost::asio;
using db::SurrealDbClient;

struct Scratchpad {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;  // the listings are ordered by it
    std::string user_id;
    std::string title;
    std::string content;
    Timestamp last_saved_at;
    bool is_dirty = false;
    bool is_archived = false;              // false when a stored record lacks it
    std::optional<Timestamp> archived_at;  // present exactly while archived
    std::optional<Timestamp> ingested_at;  // handed to ingestion; only while archived

    static constexpr std::string_view table_name = "scratchpad";
    static constexpr auto fields() {
        return stored_object_fields<Scratchpad>(
            field<FlexibleId>("user_id", &Scratchpad::user_id), field("title", &Scratchpad::title),
            field("content", &Scratchpad::content), field("last_saved_at", &Scratchpad::last_saved_at),
            field("is_dirty", &Scratchpad::is_dirty), field("is_archived", &Scratchpad::is_archived).default_when_missing(),
            field("archived_at", &Scratchpad::archived_at), field("ingested_at", &Scratchpad::ingested_at));
    }
    bool operator==(const Scratchpad&) const = default;

    // A new, empty, active scratchpad, not stored: created_at = updated_at = last_saved_at = now.
    static Scratchpad make(std::string user_id, std::string title);

    // Active ones (is_archived false or missing), most recently changed first.
    static asio::awaitable<Result<std::vector<Scratchpad>>> get_by_user(std::string user_id, const SurrealDbClient& db);
    // Archived ones, most recently archived first, then most recently changed.
    static asio::awaitable<Result<std::vector<Scratchpad>>> get_archived_by_user(std::string user_id,
                                                                                 const SurrealDbClient& db);

    static asio::awaitable<Result<Scratchpad>> get_by_id(std::string id, std::string user_id, const SurrealDbClient& db);

    // Saves the content (updated_at = last_saved_at = now, is_dirty false) and gives the record
    // as saved. An archived scratchpad is refused with Validation "Cannot save an archived
    // scratchpad; restore it first", and nothing is written; the archived test is part of the
    // write, so a save that overlaps an archive either lands before it or is refused.
    static asio::awaitable<Result<Scratchpad>> update_content(std::string id, std::string user_id,
                                                              std::string new_content, const SurrealDbClient& db);

    // Archived or not, the title is stored as given and updated_at moves to now.
    static asio::awaitable<Result<void>> update_title(std::string id, std::string user_id, std::string new_title,
                                                      const SurrealDbClient& db);

    static asio::awaitable<Result<void>> remove(std::string id, std::string user_id, const SurrealDbClient& db);

    // Active: archived now (updated_at = archived_at = now), with ingested_at = now when
    // `mark_ingested`. Archived already: only adds a missing ingested mark when asked.
    static asio::awaitable<Result<Scratchpad>> archive(std::string id, std::string user_id, bool mark_ingested,
                                                       const SurrealDbClient& db);

    // Hands the scratchpad to ingestion: in one transaction archives it with the ingested mark (as
    // archive with mark_ingested) and stores a Pending text task (category "scratchpad", context
    // "Scratchpad: " and the title) holding the text as archived; gives the record after. A blank
    // content (nothing but white space) gives none, and nothing is written. Every call that is
    // not blank queues a task, for an archived or ingested scratchpad too.
    static asio::awaitable<Result<std::optional<Scratchpad>>> ingest(std::string id, std::string user_id,
                                                                     const SurrealDbClient& db);

    // Archived: active again without either mark, updated_at = now. Active: unchanged.
    static asio::awaitable<Result<Scratchpad>> restore(std::string id, std::string user_id, const SurrealDbClient& db);
};

}  // namespace common::storage::types
