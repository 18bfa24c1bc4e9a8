/*
 * Turns one submitted form into queued tasks: the files are stored, joined with the text fields
 * into payloads, and a task is written for each payload. Each step consumes the result of the one
 * before, and the first failure ends the request with its error, so success is answered only once
 * the tasks are stored.
 */
#include "api_router/routes/routes.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "platform/log/log.hpp"

namespace api_router::routes {
namespace {

using common::storage::types::FileInfo;
using common::storage::types::IngestionPayload;
using common::storage::types::IngestionTask;
using common::storage::types::UploadedFile;

constexpr std::string_view kLogTarget = "api_router::routes::ingress";

// A name that is present but empty counts as missing, as in a part sent with filename="".
bool has_file_name(const UploadedFile& file) { return file.file_name && !file.file_name->empty(); }

}  // namespace

asio::awaitable<std::expected<http::Response, ApiError>> api_ingress(http::State<ApiState> state,
                                                                     http::Extension<User> user,
                                                                     IngestionParams params) {
    // Sizes, names and counts only: the submitted text is the user's own and stays out of logs.
    platform::log::info(kLogTarget, "Received input: " + params.summary(),
                        {{"files", params.files.size()}, {"user_id", user->id}});
    // The whole list is checked before make_all stores anything, so one unnamed file among several
    // refuses the form with no file kept.
    for (const auto& file : params.files)
        if (!has_file_name(file))
            co_return std::unexpected(ApiError(ApiError::Kind::ValidationError, "File name missing in metadata"));

    // params.files is moved away here, so the log line and the name check have to come first.
    auto files = co_await FileInfo::make_all(std::move(params.files), state->db(), user->id, state->config);
    if (!files) co_return std::unexpected(ApiError::from(files.error()));

    auto payloads = IngestionPayload::create_ingestion_payload(std::move(params.content), std::move(params.context),
                                                               std::move(params.category), std::move(*files), user->id);
    if (!payloads) co_return std::unexpected(ApiError::from(payloads.error()));

    auto tasks = co_await IngestionTask::create_all_and_add_to_db(std::move(*payloads), user->id, state->db());
    if (!tasks) co_return std::unexpected(ApiError::from(tasks.error()));
    co_return json_response(http::beast_http::status::ok, R"({"status":"success"})");
}

}  // namespace api_router::routes
