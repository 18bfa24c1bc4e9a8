/*
 * Asks a chat model to describe an image file and returns its answer as the text. Model and prompt
 * come from the current system settings, and the image travels inside the request as a data URL,
 * so the service needs no access to the file.
 */
#include "ingestion_pipeline/utils/image_parsing.hpp"

#include "common/storage/types/system_settings.hpp"
#include "platform/text/base64.hpp"
#include "utils/blocking.hpp"

namespace ingestion_pipeline::utils::image_parsing {

namespace openai = platform::openai;
using common::AppError;
using common::storage::types::SystemSettings;

boost::asio::awaitable<common::Result<std::string>> describe_image(std::string location, std::string mime_type,
                                                                   const common::storage::db::SurrealDbClient& db,
                                                                   const openai::Client& client) {
    auto settings = co_await SystemSettings::get_current(db);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto bytes = co_await read_whole_file(std::move(location));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Base64 turns every 3 bytes into 4 characters, so a 3 MB image adds about 4 MB to the
    // request. The MIME type is used as given and has to match the bytes.
    std::string data_url = "data:" + mime_type + ";base64," + platform::text::base64_encode(*bytes);
    bytes->clear();
    openai::ChatRequest request;
    request.model = settings->image_processing_model;
    // One user message holds both parts, the prompt first and the image after it.
    request.messages.push_back(openai::ChatMessage::user(std::vector<openai::ContentPart>{
        openai::ContentPart::of_text(settings->image_processing_prompt),
        openai::ContentPart::of_image(std::move(data_url), "high"),
    }));
    auto answer = co_await client.chat(request);
    if (!answer) co_return std::unexpected(AppError(std::move(answer.error())));
    auto description = answer->first_content();
    // An answer without content is an error, so callers never take a missing description for an
    // empty one.
    if (!description) co_return std::unexpected(AppError::llm_parsing("No description found in the image answer"));
    co_return std::move(*description);
}

}  // namespace ingestion_pipeline::utils::image_parsing
