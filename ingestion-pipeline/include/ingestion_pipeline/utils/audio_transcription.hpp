#pragma once
// An audio file transcribed by the speech model the system settings name.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::utils::audio_transcription {

// Processing "Audio transcription failed: …" when the file cannot be read or the service fails.
boost::asio::awaitable<common::Result<std::string>> transcribe_audio(std::string location,
                                                                     const common::storage::db::SurrealDbClient& db,
                                                                     const platform::openai::Client& client);

}  // namespace ingestion_pipeline::utils::audio_transcription
