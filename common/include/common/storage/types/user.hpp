#pragma once
// User: one account in table `user`, and the account operations on it (sign-up, sign-in,
// password, API key, time zone), the per-user categories and entity types, and the dashboard's
// counters. Passwords are hashed and compared by the database (argon2) inside the statements;
// the program never sees a clear password stored. The API key is kept as its SHA-256 digest.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/conversation.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/stored_object.hpp"
#include "common/storage/types/text_content.hpp"

namespace common::storage::db {
class SurrealDbClient;
}
namespace common::utils::config {
struct AppConfig;
}

namespace common::storage::types {

namespace asio = boost::asio;

// The name unchanged when it is, spelt exactly, a zone or link name of the system's IANA time
// zone database; otherwise WARN "Invalid timezone '<name>' received, defaulting to UTC" and "UTC".
std::string validate_timezone(std::string_view name);

// Every zone and link name of that database, in byte order (the account page's choices).
std::vector<std::string> timezone_names();

// The one row of a `count() ... GROUP ALL` statement.
struct CountResult {
    std::int64_t count = 0;
    static constexpr auto fields() { return std::tuple{field("count", &CountResult::count)}; }
};

struct CategoryResponse {
    std::string category;
    static constexpr auto fields() { return std::tuple{field("category", &CategoryResponse::category)}; }
};

struct EntityTypeResponse {
    std::string entity_type;
    static constexpr auto fields() { return std::tuple{field("entity_type", &EntityTypeResponse::entity_type)}; }
};

// A user's eight dashboard counters; "week" counts rows created in the last 604800 s, inclusive.
struct DashboardStats {
    std::int64_t total_documents = 0;
    std::int64_t new_documents_week = 0;
    std::int64_t total_entities = 0;
    std::int64_t new_entities_week = 0;
    std::int64_t total_conversations = 0;
    std::int64_t new_conversations_week = 0;
    std::int64_t total_text_chunks = 0;
    std::int64_t new_text_chunks_week = 0;

    static constexpr auto fields() {
        return std::tuple{field("total_documents", &DashboardStats::total_documents),
                          field("new_documents_week", &DashboardStats::new_documents_week),
                          field("total_entities", &DashboardStats::total_entities),
                          field("new_entities_week", &DashboardStats::new_entities_week),
                          field("total_conversations", &DashboardStats::total_conversations),
                          field("new_conversations_week", &DashboardStats::new_conversations_week),
                          field("total_text_chunks", &DashboardStats::total_text_chunks),
                          field("new_text_chunks_week", &DashboardStats::new_text_chunks_week)};
    }
    bool operator==(const DashboardStats&) const = default;
};

struct User {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string email;
    std::string password;  // the database's encoded argon2 hash
    bool anonymous = false;
    std::optional<std::string> api_key;  // SHA-256 hex digest of the issued key, never the key
    bool admin = false;
    std::string timezone;

    static constexpr std::string_view table_name = "user";
    static constexpr auto fields() {
        return stored_object_fields<User>(
            field("email", &User::email), field("password", &User::password).redacted_in_debug().left_out_of_templates(),
            field("anonymous", &User::anonymous), field("api_key", &User::api_key).redacted_in_debug(),
            field("admin", &User::admin), field("timezone", &User::timezone).default_when_missing());
    }
    bool operator==(const User&) const = default;

    // What the session layer asks of a loaded user; `admin` plays no part.
    bool is_authenticated() const { return !anonymous; }
    bool is_active() const { return !anonymous; }
    bool is_anonymous() const { return anonymous; }

    // The signed-in user of a session: one lookup by record id; a missing record is NotFound
    // "User not found".
    static asio::awaitable<Result<User>> load_user(std::string user_id, const db::SurrealDbClient& db);

    // Sign-up. Fails with the settings' failure when they cannot be read, Auth "Registration is
    // not allowed" when registrations are off, Database when the email is taken. The count of
    // accounts and the create run in one transaction that conflicts with any other first sign-up,
    // so exactly one account becomes administrator. The time zone goes through validate_timezone.
    static asio::awaitable<Result<User>> create_new(std::string email, std::string password,
                                                     const db::SurrealDbClient& db, std::string timezone);

    // Auth "User failed to authenticate" alike for an unknown email and a wrong password; both
    // cost one argon2 comparison (an unknown email is compared against no_account_hash).
    static asio::awaitable<Result<User>> authenticate(std::string email, std::string password,
                                                       const db::SurrealDbClient& db);

    // A hash made by the database with its default argon2 parameters, of a text no sign-in uses.
    static constexpr std::string_view no_account_hash =
        "$argon2id$v=19$m=19456,t=2,p=1$GrXMVZeQ0vBMudTOMdC8AQ$iKaxicE34sSbn7iR9jAxWKiS1FooIE0GGY+psXyz4ew";

    // One statement that checks the old password and stores the new one; Auth "User failed to
    // authenticate" when it changed nothing (a wrong old password or an unknown id).
    static asio::awaitable<Result<void>> patch_password(std::string user_id, std::string old_password,
                                                         std::string new_password, const db::SurrealDbClient& db);

    // The account whose stored digest is the presented key's, or none.
    static asio::awaitable<Result<std::optional<User>>> find_by_api_key(std::string api_key,
                                                                         const db::SurrealDbClient& db);

    // Issues a new key ("vk_" and 32 hexadecimal digits from OpenSSL's random source), stores its
    // digest in place of the previous one and gives the key itself, which exists nowhere else:
    // the caller shows it once. Auth "User not found" for an unknown id.
    static asio::awaitable<Result<std::string>> set_api_key(std::string user_id, const db::SurrealDbClient& db);

    // Stores the zone after validate_timezone and gives the zone stored; NotFound "User not
    // found" for an unknown id.
    static asio::awaitable<Result<std::string>> update_timezone(std::string user_id, std::string timezone,
                                                                 const db::SurrealDbClient& db);

    // Removes the account and everything it owns in one transaction: text contents, chunks,
    // entities and their relationships, files, ingestion tasks, conversations with their
    // messages, scratchpads and the user record; then the stored objects of its files (a failure
    // there is logged at ERROR: the records are gone already). An unknown id deletes nothing
    // and succeeds. The only administrator's account is refused with a Validation error while no
    // other administrator exists, and nothing is deleted.
    static asio::awaitable<Result<void>> delete_account(std::string user_id, const db::SurrealDbClient& db,
                                                         const utils::config::AppConfig& config);

    // The distinct categories of the user's text contents, in the database's group order.
    static asio::awaitable<Result<std::vector<std::string>>> get_user_categories(std::string user_id,
                                                                                  const db::SurrealDbClient& db);

    // The distinct stored entity types of the user's entities, each read case-insensitively as a
    // type and given by its name ("Document" for anything unknown); not de-duplicated afterwards.
    static asio::awaitable<Result<std::vector<std::string>>> get_entity_types(std::string user_id,
                                                                               const db::SurrealDbClient& db);

    // The eight counters, counted concurrently; the first failing count (in field order) wins.
    static asio::awaitable<Result<DashboardStats>> get_dashboard_stats(std::string user_id,
                                                                        const db::SurrealDbClient& db);

    // ---- The user's records, for the pages. No paging; nothing matching is an empty list.
    // Entities come without their embedding (left empty): a page of them must not carry the vectors.

    // Newest created_at first.
    static asio::awaitable<Result<std::vector<Conversation>>> get_user_conversations(std::string user_id,
                                                                                      const db::SurrealDbClient& db);
    // The five newest. `counted` is the number of the user's contents when the caller has just
    // counted them (the dashboard's total), which spares the read its own count of them.
    static asio::awaitable<Result<std::vector<TextContent>>> get_latest_text_contents(
        std::string user_id, const db::SurrealDbClient& db, std::optional<std::int64_t> counted = std::nullopt);
    // Newest first; a category matches exactly, letter case included.
    static asio::awaitable<Result<std::vector<TextContent>>> get_text_contents(std::string user_id,
                                                                                const db::SurrealDbClient& db);
    static asio::awaitable<Result<std::vector<TextContent>>> get_text_contents_by_category(
        std::string user_id, std::string category, const db::SurrealDbClient& db);
    // In the database's order; the type matches its stored name ("Idea").
    static asio::awaitable<Result<std::vector<KnowledgeEntity>>> get_knowledge_entities(
        std::string user_id, const db::SurrealDbClient& db);
    static asio::awaitable<Result<std::vector<KnowledgeEntity>>> get_knowledge_entities_by_type(
        std::string user_id, std::string entity_type, const db::SurrealDbClient& db);
    // The edges whose metadata.user_id is the user's, whoever owns the entities they join.
    static asio::awaitable<Result<std::vector<KnowledgeRelationship>>> get_knowledge_relationships(
        std::string user_id, const db::SurrealDbClient& db);
    // Pending, Reserved, Processing, and Failed with attempts left; earliest scheduled_at first,
    // then newest created_at.
    static asio::awaitable<Result<std::vector<IngestionTask>>> get_unfinished_ingestion_tasks(
        std::string user_id, const db::SurrealDbClient& db);
    // Every state, newest first.
    static asio::awaitable<Result<std::vector<IngestionTask>>> get_all_ingestion_tasks(std::string user_id,
                                                                                        const db::SurrealDbClient& db);
    // The entities drawn from the user's contents of that category; no content of the category
    // gives an empty list without a second query.
    static asio::awaitable<Result<std::vector<KnowledgeEntity>>> get_knowledge_entities_by_content_category(
        std::string user_id, std::string category, const db::SurrealDbClient& db);

    // One record behind the owner check: NotFound "Entity not found" / "Content not found" for
    // no record, checked before Auth "Access denied" for another user's.
    static asio::awaitable<Result<KnowledgeEntity>> get_and_validate_knowledge_entity(std::string id,
                                                                                       std::string user_id,
                                                                                       const db::SurrealDbClient& db);
    static asio::awaitable<Result<TextContent>> get_and_validate_text_content(std::string id, std::string user_id,
                                                                               const db::SurrealDbClient& db);
    // Deletes the user's task, whatever its state, with what its attempts stored under its id
    // unless its content was stored whole (entities another content's edge joins stay), and the
    // upload of a file task unless a content or another unfinished task needs it. No such task and another user's alike are
    // Auth "Not authorized to delete this job".
    static asio::awaitable<Result<void>> validate_and_delete_job(std::string id, std::string user_id,
                                                                 const db::SurrealDbClient& db,
                                                                 const utils::config::AppConfig& config);

    // The user's rows of a table, all of them or those created at or after `since`.
    static asio::awaitable<Result<std::int64_t>> count_total(const db::SurrealDbClient& db, std::string_view table,
                                                              std::string user_id);
    static asio::awaitable<Result<std::int64_t>> count_since(const db::SurrealDbClient& db, std::string_view table,
                                                              std::string user_id, Timestamp since);
    template <StoredObject T>
    static asio::awaitable<Result<std::int64_t>> count_total(const db::SurrealDbClient& db, std::string user_id) {
        return count_total(db, T::table_name, std::move(user_id));
    }
    template <StoredObject T>
    static asio::awaitable<Result<std::int64_t>> count_since(const db::SurrealDbClient& db, std::string user_id,
                                                              Timestamp since) {
        return count_since(db, T::table_name, std::move(user_id), since);
    }
};

// The digest stored for an API key: SHA-256, lower-case hexadecimal.
std::string api_key_digest(std::string_view api_key);

}  // namespace common::storage::types
