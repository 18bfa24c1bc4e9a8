/*
 * Requests one embedding for a model and dimension count given by the caller instead of read from
 * settings. The first function accepts whatever length comes back, and the second builds on it and
 * refuses a vector whose length differs from the request.
 */
#include <fmt/format.h>

#include "checked_length.hpp"
#include "common/utils/embedding.hpp"
#include "platform/log/log.hpp"

namespace common::utils::embedding {

// Here dimensions is only what is asked for: if 1536 are requested and 768 floats arrive, the call
// succeeds and the debug line says 768. Use generate_embedding_with_params where the length must
// match.
asio::awaitable<Result<std::vector<float>>> embedding_of_any_length(const platform::openai::Client& client,
                                                                    std::string_view input, std::string_view model,
                                                                    std::uint32_t dimensions) {
    platform::openai::EmbeddingRequest request{std::string(model), {std::string(input)}, dimensions};
    auto answer = co_await client.embeddings(request);
    if (!answer) co_return std::unexpected(AppError(std::move(answer.error())));
    if (answer->data.empty()) co_return std::unexpected(AppError::llm_parsing("No embedding data received from API"));

    auto vector = std::move(answer->data.front().embedding);
    platform::log::debug("common::utils::embedding", fmt::format("Embedding was created with {} dimensions", vector.size()));
    co_return vector;
}

asio::awaitable<Result<std::vector<float>>> generate_embedding_with_params(const platform::openai::Client& client,
                                                                           std::string_view input,
                                                                           std::string_view model,
                                                                           std::uint32_t dimensions) {
    auto vector = co_await embedding_of_any_length(client, input, model, dimensions);
    if (!vector) co_return std::unexpected(std::move(vector.error()));
    co_return checked_length(std::move(*vector), dimensions);
}

}  // namespace common::utils::embedding
