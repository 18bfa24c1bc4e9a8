#include "common/storage/types/scratchpad.hpp"

#include "common/storage/types/owned_record.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kActiveOfUser =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND (is_archived = false OR is_archived IS NONE) "
    "ORDER BY updated_at DESC";

constexpr std::string_view kArchivedOfUser =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND is_archived = true "
    "ORDER BY archived_at DESC, updated_at DESC";

constexpr std::string_view kNotFound = "Scratchpad not found";

asio::awaitable<Result<std::vector<Scratchpad>>> list(std::string_view statement, std::string user_id,
                                                      const SurrealDbClient& db) {
    surreal::Object params;
    params.append("table_name", std::string(Scratchpad::table_name));
    params.append("user_id", std::move(user_id));
    auto answer = co_await db.query(std::string(statement), std::move(params));
    co_return take_all<Scratchpad>(answer, 0);
}

// Applies the patch to the owner's record and gives the record as it is afterwards.
asio::awaitable<Result<Scratchpad>> patch_and_reload(std::string id, std::string user_id, FieldPatch patch,
                                                     const SurrealDbClient& db) {
    auto patched = co_await patch_owned_record(db, Scratchpad::table_name, id, user_id, std::move(patch), kNotFound);
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    co_return co_await Scratchpad::get_by_id(std::move(id), std::move(user_id), db);
}

}  // namespace

Scratchpad Scratchpad::make(std::string user_id, std::string title) {
    auto pad = new_record<Scratchpad>();
    pad.last_saved_at = pad.created_at;
    pad.user_id = std::move(user_id);
    pad.title = std::move(title);
    return pad;
}

asio::awaitable<Result<std::vector<Scratchpad>>> Scratchpad::get_by_user(std::string user_id,
                                                                         const SurrealDbClient& db) {
    co_return co_await list(kActiveOfUser, std::move(user_id), db);
}

asio::awaitable<Result<std::vector<Scratchpad>>> Scratchpad::get_archived_by_user(std::string user_id,
                                                                                  const SurrealDbClient& db) {
    co_return co_await list(kArchivedOfUser, std::move(user_id), db);
}

asio::awaitable<Result<Scratchpad>> Scratchpad::get_by_id(std::string id, std::string user_id,
                                                          const SurrealDbClient& db) {
    co_return co_await load_owned<Scratchpad>(db, std::move(id), std::move(user_id), kNotFound,
                                              "You don't have access to this scratchpad");
}

asio::awaitable<Result<Scratchpad>> Scratchpad::update_content(std::string id, std::string user_id,
                                                               std::string new_content, const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, user_id, db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    // The page shows this instead of pretending the typing was saved.
    if (pad->is_archived)
        co_return std::unexpected(AppError::validation("Cannot save an archived scratchpad; restore it first"));

    auto now = serialize_datetime(utc_now());
    FieldPatch patch;
    patch.replace("content", std::move(new_content))
        .replace("updated_at", now)
        .replace("last_saved_at", now)
        .replace("is_dirty", false);
    co_return co_await patch_and_reload(std::move(id), std::move(user_id), std::move(patch), db);
}

asio::awaitable<Result<void>> Scratchpad::update_title(std::string id, std::string user_id, std::string new_title,
                                                       const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, user_id, db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));

    FieldPatch patch;
    patch.replace("title", std::move(new_title)).replace("updated_at", serialize_datetime(utc_now()));
    co_return co_await patch_owned_record(db, table_name, std::move(id), std::move(user_id), std::move(patch),
                                          kNotFound);
}

asio::awaitable<Result<void>> Scratchpad::remove(std::string id, std::string user_id, const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, std::move(user_id), db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    auto deleted = co_await db.delete_item<Scratchpad>(std::move(id));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<Scratchpad>> Scratchpad::archive(std::string id, std::string user_id, bool mark_ingested,
                                                        const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, user_id, db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));

    auto now = serialize_datetime(utc_now());
    FieldPatch patch;
    if (pad->is_archived) {
        // Adding the ingested mark later keeps archived_at and the listing order.
        if (!mark_ingested || pad->ingested_at) co_return std::move(*pad);
        patch.replace("ingested_at", now);
    } else {
        patch.replace("is_archived", true).replace("archived_at", now).replace("updated_at", now);
        if (mark_ingested) patch.replace("ingested_at", now);
        else patch.remove("ingested_at");
    }
    co_return co_await patch_and_reload(std::move(id), std::move(user_id), std::move(patch), db);
}

asio::awaitable<Result<Scratchpad>> Scratchpad::restore(std::string id, std::string user_id,
                                                        const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, user_id, db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    if (!pad->is_archived) co_return std::move(*pad);

    FieldPatch patch;
    patch.replace("is_archived", false)
        .remove("archived_at")
        .remove("ingested_at")
        .replace("updated_at", serialize_datetime(utc_now()));
    co_return co_await patch_and_reload(std::move(id), std::move(user_id), std::move(patch), db);
}

}  // namespace common::storage::types
