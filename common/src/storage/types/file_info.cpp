#include "common/storage/types/file_info.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "file_info_gate.hpp"
#include "common/storage/db.hpp"
#include "common/storage/store.hpp"
#include "common/storage/types/query_answer.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {
namespace {

using error::FileError;
using utils::config::AppConfig;
template <class T>
using FileResult = std::expected<T, FileError>;

constexpr std::string_view kLogTarget = "common::storage::types::file_info";

// The per-user unique index on (user_id, sha256) serves this look-up.
constexpr std::string_view kFileOfUserBySha =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND sha256 = $sha256 LIMIT 1;";
constexpr std::string_view kFileOfUser = "SELECT * FROM type::thing($table_name, $id) WHERE user_id = $user_id;";
constexpr std::string_view kDeleteFileOfUser = "DELETE type::thing($table_name, $id) WHERE user_id = $user_id;";

FileError database_failure(const AppError& failure) {
    if (const auto* database = failure.payload<surreal::Error>()) return FileError(*database);
    return FileError(surreal::Error::decode(failure.display()));
}

asio::awaitable<FileResult<std::optional<FileInfo>>> get_by_sha(const db::SurrealDbClient& db, std::string user_id,
                                                               std::string sha256) {
    surreal::Object params{{"table_name", std::string(FileInfo::table_name)},
                           {"user_id", std::move(user_id)},
                           {"sha256", std::move(sha256)}};
    auto answer = co_await db.query(kFileOfUserBySha, std::move(params));
    auto found = take_one<FileInfo>(answer, 0);
    if (!found) co_return std::unexpected(database_failure(found.error()));
    co_return std::move(*found);
}

// Takes the temporary file over and removes it when the copy is done, whatever its outcome.
asio::awaitable<FileResult<void>> persist_file(NamedTempFile contents, std::string location, const AppConfig& config) {
    platform::log::info(kLogTarget, "Persisting to object location: " + location);
    auto written = co_await store::put_file_at(std::move(location), contents.path(), config);
    if (!written) co_return std::unexpected(FileError(std::move(written.error())));
    co_return FileResult<void>{};
}

// The object of a record that was not created must not stay behind unreferenced.
asio::awaitable<void> remove_unrecorded_object(const FileInfo& record, const AppConfig& config) {
    auto parent = store::split_object_path(record.path);
    if (!parent) co_return;
    auto removed = co_await store::delete_prefix_at(parent->first, config);
    if (!removed) {
        platform::log::warn(kLogTarget, "Failed to remove the object of a file record that was not created",
                            {{"location", record.path}, {"error", removed.error().display()}});
    }
}

// Only local storage exists, so an object is there when its file is.
bool object_present(const FileInfo& record, const AppConfig& config) {
    auto path = store::disk_path_for(record.path, config);
    std::error_code failed;
    return path && std::filesystem::exists(*path, failed);
}

// A failure after which the record may still be committed: the answer never came.
bool may_have_committed(const AppError& failure) {
    const auto* database = failure.payload<surreal::Error>();
    return database && (database->kind == surreal::ErrorKind::Timeout || database->kind == surreal::ErrorKind::Connection);
}

FileInfo new_file_record(std::string sha256, std::string_view file_name, std::string user_id) {
    auto record = new_record<FileInfo>();
    auto sanitized = FileInfo::sanitize_file_name(file_name);
    record.path = user_id + "/" + record.id + "/" + sanitized;
    record.mime_type = FileInfo::guess_mime_type(sanitized);
    record.sha256 = std::move(sha256);
    record.file_name = std::string(file_name);
    record.user_id = std::move(user_id);
    return record;
}

}  // namespace

asio::awaitable<std::expected<FileInfo, FileError>> FileInfo::make(UploadedFile upload, const db::SurrealDbClient& db,
                                                                   std::string user_id, const AppConfig& config) {
    if (!upload.file_name) co_return std::unexpected(FileError::missing_file_name());

    // Kept while the upload was written: the bytes are read once, by the copy into storage.
    std::string sha256 = upload.contents.sha256();

    std::string gate_key = user_id + '\n' + sha256;
    auto pass = co_await DigestGate::shared().enter(std::move(gate_key));
    auto existing = co_await get_by_sha(db, user_id, sha256);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) {
        platform::log::info(kLogTarget, "File already exists with SHA256: " + sha256);
        // A record whose object was lost gets these very bytes back, so they can be stored again.
        if (!object_present(**existing, config)) {
            platform::log::warn(kLogTarget, "The stored object of a file record is missing; storing it again",
                                {{"location", (*existing)->path}});
            auto restored = co_await persist_file(std::move(upload.contents), (*existing)->path, config);
            if (!restored) co_return std::unexpected(std::move(restored.error()));
        }
        co_return std::move(**existing);
    }

    FileInfo record = new_file_record(sha256, *upload.file_name, user_id);
    auto persisted = co_await persist_file(std::move(upload.contents), record.path, config);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));

    auto item = record;
    auto created = co_await db.store_item(std::move(item));
    if (created) co_return record;

    // The record that holds the digest now decides: ours, committed although its answer was lost;
    // or an identical upload's (in another process) that won the unique index, and then ours must
    // not leave its object behind.
    auto winner = co_await get_by_sha(db, user_id, sha256);
    if (winner && *winner && (*winner)->id == record.id) co_return record;
    if (winner && *winner) {
        co_await remove_unrecorded_object(record, config);
        platform::log::info(kLogTarget, "File already exists with SHA256: " + sha256);
        co_return std::move(**winner);
    }
    // With no answer the record may still commit, and it must not point at nothing; an object
    // left unrecorded costs only its bytes.
    if (!may_have_committed(created.error())) co_await remove_unrecorded_object(record, config);
    co_return std::unexpected(database_failure(created.error()));
}

asio::awaitable<std::expected<FileInfo, FileError>> FileInfo::get_by_id(std::string id, const db::SurrealDbClient& db) {
    auto found = co_await db.get_item<FileInfo>(id);
    if (!found) co_return std::unexpected(database_failure(found.error()));
    if (!*found) co_return std::unexpected(FileError::file_not_found(std::move(id)));
    co_return std::move(**found);
}

asio::awaitable<Result<void>> FileInfo::delete_by_id(std::string id, std::string user_id,
                                                     const db::SurrealDbClient& db, const AppConfig& config) {
    surreal::Object params{
        {"table_name", std::string(table_name)}, {"id", std::move(id)}, {"user_id", std::move(user_id)}};
    auto select_params = params;
    auto answer = co_await db.query(kFileOfUser, std::move(select_params));
    auto found = take_one<FileInfo>(answer, 0);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return Result<void>{};

    auto parts = store::split_object_path((*found)->path);
    if (!parts) co_return std::unexpected(AppError(std::move(parts.error())));
    auto prefix = std::move(parts->first);
    auto removed = co_await store::delete_prefix_at(prefix, config);
    if (!removed) co_return std::unexpected(AppError(error::GeneralError(removed.error().display())));
    platform::log::info(kLogTarget, fmt::format("Removed object prefix {} and its contents via object_store", prefix));

    auto deleted = co_await db.query(kDeleteFileOfUser, std::move(params));
    co_return expect_ok(deleted, 0);
}

}  // namespace common::storage::types
