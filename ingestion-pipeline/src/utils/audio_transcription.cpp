/*
 * Turns an audio file on disk into text through the client's transcription call. The model comes
 * from the current system settings, and the file is read whole on the blocking pool before the
 * request goes out.
 */
#include "ingestion_pipeline/utils/audio_transcription.hpp"

#include <filesystem>

#include "common/storage/types/system_settings.hpp"
#include "utils/blocking.hpp"

namespace ingestion_pipeline::utils::audio_transcription {

using common::AppError;
using common::storage::types::SystemSettings;

boost::asio::awaitable<common::Result<std::string>> transcribe_audio(std::string location,
                                                                     const common::storage::db::SurrealDbClient& db,
                                                                     const platform::openai::Client& client) {
    auto settings = co_await SystemSettings::get_current(db);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    platform::openai::TranscriptionRequest request;
    request.model = settings->voice_processing_model;
    // The service tells the format by the name's extension.
    request.file_name = std::filesystem::path(location).filename().native();
    // Moves the location away, so the file name has to be taken from it before this line.
    auto bytes = co_await read_whole_file(std::move(location));
    // Read and service failures become processing errors with the same prefix, while a settings
    // failure above is passed on unchanged.
    if (!bytes) co_return std::unexpected(AppError::processing("Audio transcription failed: " + bytes.error().display()));
    request.file_bytes = std::move(*bytes);
    auto answer = co_await client.transcribe(request);
    if (!answer) co_return std::unexpected(AppError::processing("Audio transcription failed: " + answer.error().display()));
    co_return std::move(answer->text);
}

}  // namespace ingestion_pipeline::utils::audio_transcription
