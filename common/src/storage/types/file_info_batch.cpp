// Storing the uploads of one submission together.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/storage/types/file_info.hpp"
#include "platform/async/spawn_child.hpp"

namespace common::storage::types {

// Checks every name before the first write, then runs one make() per upload side by side. The
// answer lists the files in upload order, or carries a single error if a store fails; no uploads
// give an empty list.
asio::awaitable<Result<std::vector<FileInfo>>> FileInfo::make_all(std::vector<UploadedFile> uploads,
                                                                  const db::SurrealDbClient& db, std::string user_id,
                                                                  const utils::config::AppConfig& config) {
    using FileResult = std::expected<FileInfo, error::FileError>;
    std::vector<FileInfo> stored;
    if (uploads.empty()) co_return stored;
    // A name that leaves nothing to store the bytes under is the sender's to mend: refused before
    // anything is written.
    for (const auto& upload : uploads) {
        if (!upload.file_name || upload.file_name->empty())
            co_return std::unexpected(AppError::validation("File name missing in metadata"));
        auto stored_name = sanitize_file_name(*upload.file_name);
        // The name "." splits into an empty stem and an empty extension and comes out as "."
        // again, so it is refused, while "?" becomes "_" and passes.
        if (stored_name.empty() || stored_name == ".")
            co_return std::unexpected(AppError::validation("File name is not usable: " + *upload.file_name));
    }
    auto executor = co_await asio::this_coro::executor;
    using platform::async::spawn_child;
    using Op = decltype(spawn_child(executor, std::declval<asio::awaitable<FileResult>>()));
    std::vector<Op> stores;
    for (auto& upload : uploads) stores.push_back(spawn_child(executor, make(std::move(upload), db, user_id, config)));
    // The first exception or error asks the group to cancel the stores still running; the co_await
    // below resumes only once all of them have completed.
    auto stop_on_failure = [](std::exception_ptr thrown, const FileResult& result) {
        return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    auto [order, thrown, results] = co_await asio::experimental::make_parallel_group(std::move(stores))
                                        .async_wait(stop_on_failure, asio::use_awaitable);
    // The indexes come in order of completion, so the failure that set off the cancelling is met
    // before the stores it cancelled and is the one reported.
    for (auto index : order) {
        if (thrown[index]) co_return std::unexpected(AppError::internal("Storing a file was abandoned"));
        if (!results[index]) co_return std::unexpected(AppError(std::move(results[index].error())));
    }
    stored.reserve(results.size());
    // Every result holds a file here, since the loop above returned on any error.
    for (auto& result : results) stored.push_back(std::move(*result));
    co_return stored;
}

}  // namespace common::storage::types
