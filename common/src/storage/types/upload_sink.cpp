/*
 * Receives one part of a multipart upload and turns it into a temporary file listed in the
 * caller's vector. Pieces arrive through write, collect in memory and go to disk in batches;
 * finish writes the rest and hands the file over. The file is created at the first flush, so a
 * part refused before then never touches the disk. Creating and writing the file run through
 * run_blocking, and failures come back as HTTP responses that end the part.
 */
#include "common/storage/types/upload_sink.hpp"

#include "../store/blocking.hpp"

namespace common::storage::types {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using store::StoreError;
using store::StoreResult;

// Pieces are gathered up to this size before one write on the pool: fewer hops, little memory.
constexpr std::size_t kWriteBatch = 256 * 1024;

http::Response file_system_failure(const StoreError& failure) {
    return http::Response::text(http::beast_http::status::internal_server_error, failure.message);
}

StoreError store_error(const error::IoError& failure) { return StoreError::generic(failure.display()); }

// Holds the state of one part. It owns the temporary file until finish moves it into into_, so a
// sink dropped earlier deletes its file through NamedTempFile's destructor. The vector is only
// referenced and must outlive the sink.
class UploadSink final : public http::PartSink {
public:
    UploadSink(const http::PartHead& part, std::size_t limit, std::vector<UploadedFile>& into)
        : name_(part.name),
          file_name_(part.file_name),
          content_type_(part.content_type),
          headers_(part.headers),
          limit_(limit),
          into_(into) {}

    asio::awaitable<std::expected<void, http::Response>> write(std::string_view piece) override {
        // The count is raised and tested before the piece is stored, so an oversized part is
        // refused without buffering the excess. With a limit of 10 and 8 bytes received, 2 more
        // pass and 3 more fail.
        received_ += piece.size();
        if (received_ > limit_) co_return std::unexpected(http::multipart_field_too_large(name_.value_or(""), limit_));
        pending_.append(piece);
        if (pending_.size() >= kWriteBatch) co_return co_await flush();
        co_return std::expected<void, http::Response>{};
    }

    asio::awaitable<std::expected<void, http::Response>> finish() override {
        bool unnamed = !file_name_ || file_name_->empty();
        // A form sent with no file chosen yields an empty part with an empty file name, which adds
        // nothing to into_. A named file of zero bytes does count: flush has nothing to write, so
        // its file is created below.
        if (received_ == 0 && unnamed) co_return std::expected<void, http::Response>{};
        auto flushed = co_await flush();
        if (!flushed) co_return flushed;
        if (!contents_) {
            auto created = co_await open();
            if (!created) co_return created;
        }
        into_.push_back(UploadedFile{std::move(*contents_), std::move(name_), std::move(file_name_),
                                     std::move(content_type_), std::move(headers_)});
        contents_.reset();
        co_return std::expected<void, http::Response>{};
    }

private:
    asio::awaitable<std::expected<void, http::Response>> open() {
        auto job = []() -> StoreResult<NamedTempFile> {
            auto made = NamedTempFile::create();
            if (!made) return std::unexpected(store_error(made.error()));
            return std::move(*made);
        };
        auto made = co_await store::run_blocking(std::move(job));
        if (!made) co_return std::unexpected(file_system_failure(made.error()));
        contents_.emplace(std::move(*made));
        co_return std::expected<void, http::Response>{};
    }

    asio::awaitable<std::expected<void, http::Response>> flush() {
        if (pending_.empty()) co_return std::expected<void, http::Response>{};
        if (!contents_) {
            auto created = co_await open();
            if (!created) co_return created;
        }
        // The batch travels into the job and back, keeping its capacity for the next one.
        auto job = [file = &*contents_, batch = std::move(pending_)]() mutable -> StoreResult<std::string> {
            auto appended = file->append(batch);
            if (!appended) return std::unexpected(store_error(appended.error()));
            batch.clear();
            return std::move(batch);
        };
        // A moved-from string has no specified content, so it is emptied explicitly; if the job
        // fails, the buffer stays empty.
        pending_.clear();
        auto written = co_await store::run_blocking(std::move(job));
        if (!written) co_return std::unexpected(file_system_failure(written.error()));
        pending_ = std::move(*written);
        co_return std::expected<void, http::Response>{};
    }

    std::optional<std::string> name_;
    std::optional<std::string> file_name_;
    std::optional<std::string> content_type_;
    http::beast_http::fields headers_;
    std::size_t limit_;
    std::vector<UploadedFile>& into_;
    std::optional<NamedTempFile> contents_;
    std::string pending_;
    std::size_t received_ = 0;
};

}  // namespace

std::unique_ptr<http::PartSink> upload_sink(const http::PartHead& part, std::size_t limit,
                                            std::vector<UploadedFile>& into) {
    return std::make_unique<UploadSink>(part, limit, into);
}

}  // namespace common::storage::types
