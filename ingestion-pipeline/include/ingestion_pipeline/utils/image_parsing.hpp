#pragma once
// An image described by the vision model the system settings name, with their prompt.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::utils::image_parsing {

// The image at `location`, sent as a data URL of its own `mime_type`. An answer without a
// description is LLMParsing (worth another attempt).
boost::asio::awaitable<common::Result<std::string>> describe_image(std::string location, std::string mime_type,
                                                                   const common::storage::db::SurrealDbClient& db,
                                                                   const platform::openai::Client& client);

}  // namespace ingestion_pipeline::utils::image_parsing
