#pragma once
// Content preparation: one task's payload to a new, unsaved TextContent. Typed text is taken as
// it is, a web address captured (its screenshot is the only thing stored here), an uploaded file
// read by its MIME type. The first failure of a step comes back unchanged.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/utils/config.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::pipeline::preparation {

namespace asio = boost::asio;

asio::awaitable<common::Result<common::storage::types::TextContent>> payload_to_text_content(
    common::storage::types::IngestionPayload payload, const common::storage::db::SurrealDbClient& db,
    const platform::openai::Client& client, const common::utils::config::AppConfig& config);

// The same with a capture of the caller's (tests reach loopback fixture pages through one).
asio::awaitable<common::Result<common::storage::types::TextContent>> payload_to_text_content(
    common::storage::types::IngestionPayload payload, const common::storage::db::SurrealDbClient& db,
    const platform::openai::Client& client, const common::utils::config::AppConfig& config,
    const utils::url_text_retrieval::WebCapture& capture);

}  // namespace ingestion_pipeline::pipeline::preparation
