#pragma once
// A stored upload to text by its MIME type: text files read as UTF-8, PDFs through the PDF path,
// images described and audio transcribed by the model service. The file is found through object
// storage's one mapping of record paths to disk, so it always lies under the data directory.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/utils/config.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::utils::file_text_extraction {

namespace asio = boost::asio;

// NotFound naming the MIME type for a type it does not read; Io for a missing or unreadable file
// or text that is not UTF-8; File for a record path object storage refuses.
asio::awaitable<common::Result<std::string>> extract_text_from_file(const common::storage::types::FileInfo& file_info,
                                                                    const common::storage::db::SurrealDbClient& db,
                                                                    const platform::openai::Client& client,
                                                                    const common::utils::config::AppConfig& config);

}  // namespace ingestion_pipeline::utils::file_text_extraction
