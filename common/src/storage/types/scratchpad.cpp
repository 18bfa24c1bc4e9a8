/*
 * Stores users' scratchpads and moves them between two states, active and archived. Listing,
 * saving and archiving name the owner in the statement itself, while renaming, deleting and
 * restoring first load the record through get_by_id, which supplies the not-found and denied
 * errors. Saving and archiving also test the state within the write, so they need no lock in the
 * process. In ingest, one transaction archives the scratchpad and queues a task carrying its text,
 * so a failure leaves neither done.
 */
#include "common/storage/types/scratchpad.hpp"

#include "common/storage/types/owned_record.hpp"

namespace common::storage::types {

namespace {

// A record without an is_archived field counts as active, here and in the write statements.
constexpr std::string_view kActiveOfUser =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND (is_archived = false OR is_archived IS NONE) "
    "ORDER BY updated_at DESC";

constexpr std::string_view kArchivedOfUser =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND is_archived = true "
    "ORDER BY archived_at DESC, updated_at DESC";

constexpr std::string_view kNotFound = "Scratchpad not found";

constexpr std::string_view kDenied = "You don't have access to this scratchpad";

// The archived test is part of the write, so a save either lands before an archive or not at all.
constexpr std::string_view kSaveWhileActive =
    "UPDATE type::thing($table_name, $id) PATCH $patches "
    "WHERE user_id = $user_id AND (is_archived = false OR is_archived IS NONE) RETURN AFTER;";

// Archives an active scratchpad, else adds a missing ingested mark when asked; each update tests
// the state it changes, so neither acts on a state another request has just changed.
constexpr std::string_view kArchiving =
    "UPDATE type::thing($table_name, $id) PATCH $archiving "
    "WHERE user_id = $user_id AND (is_archived = false OR is_archived IS NONE);\n"
    "UPDATE type::thing($table_name, $id) PATCH $marking "
    "WHERE user_id = $user_id AND is_archived = true AND ingested_at IS NONE AND $mark_ingested = true;\n";

// The final SELECT does not test the owner, although both updates do: a foreign scratchpad comes
// back unchanged, and archive has to check the row it gets.
const std::string kArchive = std::string("BEGIN TRANSACTION;\n") + std::string(kArchiving) +
                             "RETURN (SELECT * FROM ONLY type::thing($table_name, $id));\n"
                             "COMMIT TRANSACTION;";

// The text the task carries is read in the transaction that archives the scratchpad, after which
// no save lands, so the task holds exactly the archived text. A blank or foreign scratchpad gives
// NONE, and nothing is written.
const std::string kIngest =
    std::string("BEGIN TRANSACTION;\n"
                "LET $found = (SELECT * FROM ONLY type::thing($table_name, $id) WHERE user_id = $user_id);\n"
                "LET $queued = $found != NONE AND string::trim($found.content) != \"\";\n"
                "IF $queued {\n") +
    std::string(kArchiving) +
    "CREATE type::thing($task_table, $task_id) CONTENT $task;\n"
    "UPDATE type::thing($task_table, $task_id) SET content.Text.text = $found.content, "
    "content.Text.context = \"Scratchpad: \" + $found.title;\n"
    "};\n"
    "RETURN IF $queued { (SELECT * FROM ONLY type::thing($table_name, $id)) } ELSE { NONE };\n"
    "COMMIT TRANSACTION;";

// Binds only the table and the user, so the statement passed in can use no other parameter. Its
// rows are read from result 0, so the SELECT must come first.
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
    // The patch gives no record back, so a second query reads it; a change made between the two
    // shows in the result.
    co_return co_await Scratchpad::get_by_id(std::move(id), std::move(user_id), db);
}

}  // namespace

Scratchpad Scratchpad::make(std::string user_id, std::string title) {
    auto pad = new_record<Scratchpad>();
    // Copied from created_at instead of reading the clock again, so a new scratchpad has one
    // instant in both fields. Nothing is stored yet.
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
    co_return co_await load_owned<Scratchpad>(db, std::move(id), std::move(user_id), kNotFound, kDenied);
}

// Writes first and looks afterwards: the conditional update does the whole job when it matches,
// and the load below serves only to choose the error. That load is why id and user_id are copied
// into the bindings.
asio::awaitable<Result<Scratchpad>> Scratchpad::update_content(std::string id, std::string user_id,
                                                               std::string new_content, const SurrealDbClient& db) {
    auto now = serialize_datetime(utc_now());
    FieldPatch patch;
    patch.replace("content", std::move(new_content))
        .replace("updated_at", now)
        .replace("last_saved_at", now)
        .replace("is_dirty", false);
    surreal::Object params;
    params.append("table_name", std::string(table_name));
    params.append("id", id);
    params.append("user_id", user_id);
    params.append("patches", patch.operations());
    auto answer = co_await db.query(kSaveWhileActive, std::move(params));
    auto saved = take_one<Scratchpad>(answer, 0);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (*saved) co_return std::move(**saved);

    // Nothing matched: no such record, another user's, or archived.
    auto pad = co_await get_by_id(std::move(id), std::move(user_id), db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    // The page shows this instead of pretending the typing was saved.
    co_return std::unexpected(AppError::validation("Cannot save an archived scratchpad; restore it first"));
}

asio::awaitable<Result<void>> Scratchpad::update_title(std::string id, std::string user_id, std::string new_title,
                                                       const SurrealDbClient& db) {
    // Loading first can tell a missing scratchpad from another user's; the patch call is given
    // only the not-found text. The state is not tested, so an archived scratchpad can be renamed
    // too.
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
    // delete_item is given no user, so the load above is the only ownership check and has to stay
    // ahead of it.
    auto deleted = co_await db.delete_item<Scratchpad>(std::move(id));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Result<void>{};
}

namespace {

// The bindings of kArchiving, with one reading of the clock for every time it sets.
surreal::Object archiving_params(std::string id, std::string user_id, bool mark_ingested) {
    auto now = serialize_datetime(utc_now());
    FieldPatch archiving;
    archiving.replace("is_archived", true).replace("archived_at", now).replace("updated_at", now);
    // Archiving without ingesting clears any earlier mark, so the mark speaks for this archiving
    // alone.
    if (mark_ingested) archiving.replace("ingested_at", now);
    else archiving.remove("ingested_at");
    // Adding the mark later keeps archived_at and the listing order.
    FieldPatch marking;
    // With mark_ingested true, an active scratchpad is marked by the first update, so the second
    // finds ingested_at set and does nothing; an archived one without a mark skips the first and
    // gets it from the second. With false, the second never matches.
    marking.replace("ingested_at", now);
    surreal::Object params;
    params.append("table_name", std::string(Scratchpad::table_name));
    params.append("id", std::move(id));
    params.append("user_id", std::move(user_id));
    params.append("archiving", archiving.operations());
    params.append("marking", marking.operations());
    params.append("mark_ingested", mark_ingested);
    return params;
}

// The one row a transaction gives back with RETURN.
Result<std::optional<Scratchpad>> returned_row(const QueryAnswer& answer) {
    // This check must come first: answer->size() needs an answer to be there, and an earlier
    // statement's failure has to be reported before a row is read.
    auto ok = expect_all_ok(answer);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // Counting from the end finds the RETURN in both transactions, which have different numbers of
    // statements before it.
    return take_one<Scratchpad>(answer, answer->size() - 1);
}

}  // namespace

// Repeating the call on an archived scratchpad succeeds and leaves archived_at alone.
asio::awaitable<Result<Scratchpad>> Scratchpad::archive(std::string id, std::string user_id, bool mark_ingested,
                                                        const SurrealDbClient& db) {
    auto answer = co_await db.query(kArchive, archiving_params(std::move(id), user_id, mark_ingested));
    auto pad = returned_row(answer);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    co_return owned(std::move(*pad), user_id, kNotFound, kDenied);
}

// Gives the archived scratchpad when a task was queued, an empty optional when the owner's
// scratchpad is blank, and an error otherwise. An already archived scratchpad is queued as well,
// since $queued looks only at owner and text.
asio::awaitable<Result<std::optional<Scratchpad>>> Scratchpad::ingest(std::string id, std::string user_id,
                                                                     const SurrealDbClient& db) {
    // Text and context are filled in by the transaction, from the record it archives.
    auto task = IngestionTask::make(IngestionPayload{IngestionPayload::Text{"", "", "scratchpad", user_id}}, user_id);
    // The bindings take copies because the load below may need id and user_id again. Passing true
    // sets the ingested mark in the same transaction that creates the task.
    auto params = archiving_params(id, user_id, true);
    params.append("task_table", std::string(IngestionTask::table_name));
    params.append("task_id", task.id);
    params.append("task", SurrealDbClient::content_of(to_stored(task)));
    auto answer = co_await db.query(kIngest, std::move(params));
    auto pad = returned_row(answer);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    if (*pad) co_return std::move(*pad);

    // Nothing queued: no such record, another user's, or blank.
    auto found = co_await get_by_id(std::move(id), std::move(user_id), db);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The record exists and belongs to the user, so this is the blank case: no task was made and
    // the scratchpad was not archived.
    co_return std::optional<Scratchpad>{};
}

asio::awaitable<Result<Scratchpad>> Scratchpad::restore(std::string id, std::string user_id,
                                                        const SurrealDbClient& db) {
    auto pad = co_await get_by_id(id, user_id, db);
    if (!pad) co_return std::unexpected(std::move(pad.error()));
    // An active scratchpad is returned untouched; a write would give it a new updated_at and move
    // it up the list.
    if (!pad->is_archived) co_return std::move(*pad);

    FieldPatch patch;
    // Both times go with the flag, so a later archive sets them afresh. The new updated_at brings
    // the scratchpad to the front of the active list.
    patch.replace("is_archived", false)
        .remove("archived_at")
        .remove("ingested_at")
        .replace("updated_at", serialize_datetime(utc_now()));
    co_return co_await patch_and_reload(std::move(id), std::move(user_id), std::move(patch), db);
}

}  // namespace common::storage::types
