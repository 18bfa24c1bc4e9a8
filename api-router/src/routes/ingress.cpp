#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_router/routes/routes.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "platform/log/log.hpp"

namespace api_router::routes {
namespace {

using common::AppError;
using common::storage::types::FileInfo;
using common::storage::types::IngestionPayload;
using common::storage::types::IngestionTask;
using common::storage::types::UploadedFile;
using FileResult = std::expected<FileInfo, common::error::FileError>;

constexpr std::string_view kLogTarget = "api_router::routes::ingress";

bool has_file_name(const UploadedFile& file) { return file.file_name && !file.file_name->empty(); }

// Every upload stored at once; the first failure ends the wait and the others are abandoned.
asio::awaitable<common::Result<std::vector<FileInfo>>> store_files(std::vector<UploadedFile> files,
                                                                    const ApiState& state, const std::string& user_id) {
    std::vector<FileInfo> stored;
    if (files.empty()) co_return stored;
    auto executor = co_await asio::this_coro::executor;
    using Store = asio::awaitable<FileResult>;
    using Op = decltype(asio::co_spawn(executor, std::declval<Store>(), asio::deferred));
    std::vector<Op> stores;
    for (auto& file : files)
        stores.push_back(asio::co_spawn(executor, FileInfo::make(std::move(file), state.db(), user_id, state.config),
                                        asio::deferred));
    auto stop_on_failure = [](std::exception_ptr thrown, const FileResult& result) {
        return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    auto [order, thrown, results] = co_await asio::experimental::make_parallel_group(std::move(stores))
                                        .async_wait(stop_on_failure, asio::use_awaitable);
    for (auto index : order) {
        if (thrown[index]) co_return std::unexpected(AppError::internal("Storing a file was abandoned"));
        if (!results[index]) co_return std::unexpected(AppError(std::move(results[index].error())));
    }
    stored.reserve(results.size());
    for (auto& result : results) stored.push_back(std::move(*result));
    co_return stored;
}

}  // namespace

asio::awaitable<std::expected<http::Response, ApiError>> api_ingress(http::State<ApiState> state,
                                                                     http::Extension<User> user,
                                                                     IngestionParams params) {
    // Sizes, names and counts only: the submitted text is the user's own and stays out of logs.
    platform::log::info(kLogTarget, "Received input: " + params.summary(),
                        {{"files", params.files.size()}, {"user_id", user->id}});
    for (const auto& file : params.files)
        if (!has_file_name(file))
            co_return std::unexpected(ApiError(ApiError::Kind::ValidationError, "File name missing in metadata"));

    auto files = co_await store_files(std::move(params.files), *state, user->id);
    if (!files) co_return std::unexpected(ApiError::from(files.error()));

    auto payloads = IngestionPayload::create_ingestion_payload(std::move(params.content), std::move(params.context),
                                                               std::move(params.category), std::move(*files), user->id);
    if (!payloads) co_return std::unexpected(ApiError::from(payloads.error()));

    auto tasks = co_await IngestionTask::create_all_and_add_to_db(std::move(*payloads), user->id, state->db());
    if (!tasks) co_return std::unexpected(ApiError::from(tasks.error()));
    co_return json_response(http::beast_http::status::ok, R"({"status":"success"})");
}

}  // namespace api_router::routes
