/*
 * Gets text out of a stored file by choosing a reader for its MIME type. Plain text is read and
 * checked here, while PDFs, images and audio go to their own modules together with the database
 * and the model client. The type is checked first, then the stored path is resolved to a place on
 * disk, and only then is a reader started.
 */
#include "ingestion_pipeline/utils/file_text_extraction.hpp"

#include <array>

#include "common/storage/store.hpp"
#include "ingestion_pipeline/utils/audio_transcription.hpp"
#include "ingestion_pipeline/utils/image_parsing.hpp"
#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/text/utf8.hpp"
#include "utils/blocking.hpp"

namespace ingestion_pipeline::utils::file_text_extraction {
namespace {

using common::AppError;
using common::Result;

// application/octet-stream counts as text, so a file of undeclared type is tried as well and is
// turned down by the UTF-8 check if it is binary.
constexpr std::array<std::string_view, 4> kTextTypes = {"text/plain", "text/markdown", "text/x-rust",
                                                        "application/octet-stream"};
constexpr std::array<std::string_view, 2> kImageTypes = {"image/png", "image/jpeg"};
constexpr std::array<std::string_view, 8> kAudioTypes = {"audio/mpeg", "audio/mp3",  "audio/mp4",  "audio/ogg",
                                                         "audio/wav",  "audio/x-wav", "audio/webm", "audio/flac"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& types, std::string_view type) {
    // Compares the whole string exactly: "text/plain; charset=utf-8" or "IMAGE/PNG" finds no
    // match.
    return std::ranges::find(types, type) != types.end();
}

asio::awaitable<Result<std::string>> read_utf8_text(std::string location) {
    auto bytes = co_await read_whole_file(std::move(location));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // One invalid sequence fails the whole file; nothing is replaced or skipped.
    if (!platform::text::utf8::is_valid(*bytes))
        co_return std::unexpected(AppError(common::error::IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                                                  "stream did not contain valid UTF-8")));
    co_return std::move(*bytes);
}

}  // namespace

asio::awaitable<Result<std::string>> extract_text_from_file(const common::storage::types::FileInfo& file_info,
                                                            const common::storage::db::SurrealDbClient& db,
                                                            const platform::openai::Client& client,
                                                            const common::utils::config::AppConfig& config) {
    const std::string& type = file_info.mime_type;
    const bool text = one_of(kTextTypes, type), pdf = type == "application/pdf", image = one_of(kImageTypes, type),
               audio = one_of(kAudioTypes, type);
    // Unknown types end here, before the path is resolved, and the error carries the type itself.
    if (!text && !pdf && !image && !audio) co_return std::unexpected(AppError::not_found(type));

    auto location = common::storage::store::disk_path_for(file_info.path, config);
    if (!location) co_return std::unexpected(AppError(common::error::FileError(std::move(location.error()))));
    std::string path = location->native();

    // Text and PDF are handled before the path check below, so they also work from a path that is
    // not valid UTF-8.
    if (text) co_return co_await read_utf8_text(std::move(path));
    if (pdf) co_return co_await pdf_ingestion::extract_pdf_text(*location, db, client, config.pdf_ingest_mode);
    // Only image and audio get this far, which is why the message has just two wordings.
    if (!platform::text::utf8::is_valid(path))
        co_return std::unexpected(AppError::processing(std::string("Encountered a non-UTF8 path while reading ") +
                                                       (image ? "image " : "audio ") + file_info.id));
    if (image) co_return co_await image_parsing::describe_image(std::move(path), type, db, client);
    // Audio is the one type left, since the check at the top let no others through.
    co_return co_await audio_transcription::transcribe_audio(std::move(path), db, client);
}

}  // namespace ingestion_pipeline::utils::file_text_extraction
