/*
 * Requests one embedding with the model and dimension count held in the system settings. The
 * database overload loads those settings and hands over to the settings overload, which sends the
 * request and puts the vector through the length check. Callers therefore get either a vector of
 * exactly the configured length or an error from the first step that failed.
 */
#include "checked_length.hpp"
#include "common/utils/embedding.hpp"

namespace common::utils::embedding {

asio::awaitable<Result<std::vector<float>>> generate_embedding(const platform::openai::Client& client,
                                                               std::string_view input,
                                                               const storage::db::SurrealDbClient& db) {
    auto settings = co_await storage::types::SystemSettings::get_current(db);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    co_return co_await generate_embedding(client, input, *settings);
}

asio::awaitable<Result<std::vector<float>>> generate_embedding(const platform::openai::Client& client,
                                                               std::string_view input,
                                                               const storage::types::SystemSettings& settings) {
    platform::openai::EmbeddingRequest request{settings.embedding_model, {std::string(input)},
                                               settings.embedding_dimensions};
    auto answer = co_await client.embeddings(request);
    if (!answer) co_return std::unexpected(AppError(std::move(answer.error())));
    // A successful answer can still carry no entries, and front() on an empty vector is undefined.
    if (answer->data.empty()) co_return std::unexpected(AppError::llm_parsing("No embedding data received"));

    co_return checked_length(std::move(answer->data.front().embedding), settings.embedding_dimensions);
}

}  // namespace common::utils::embedding
