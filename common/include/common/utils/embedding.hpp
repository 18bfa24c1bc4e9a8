#pragma once
// Turning one text into one embedding vector through the model service.
//
// Until the system's error type joins, failures come as EmbeddingError, whose two kinds stand
// for the error variants they become: Kind::OpenAI (the call failed: transport, time-out, an
// error status or error answer, or an answer that does not decode; `cause` holds the client's
// error, `message` its text) and Kind::LLMParsing (the answer decoded but is unusable).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "platform/openai/client.hpp"

namespace common::utils::embedding {

namespace asio = boost::asio;

struct EmbeddingError {
    enum class Kind { OpenAI, LLMParsing };
    Kind kind;
    std::string message;
    std::optional<platform::openai::Error> cause;  // Kind::OpenAI

    static EmbeddingError openai(platform::openai::Error error) {
        auto message = error.message;
        return {Kind::OpenAI, std::move(message), std::move(error)};
    }
    static EmbeddingError llm_parsing(std::string message) { return {Kind::LLMParsing, std::move(message), std::nullopt}; }
};

using EmbeddingResult = std::expected<std::vector<float>, EmbeddingError>;

// One embeddings request {model, input: [input], dimensions}; the first vector of the answer.
// A vector whose length is not `dimensions` is refused as LLMParsing, naming both lengths.
// Logs DEBUG "Embedding was created with N dimensions" (target common::utils::embedding).
asio::awaitable<EmbeddingResult> generate_embedding_with_params(const platform::openai::Client& client,
                                                                std::string_view input, std::string_view model,
                                                                std::uint32_t dimensions);

// The error variant an embedding failure becomes: OpenAI keeps the client's error as its
// payload, LLMParsing its message.
AppError to_app_error(EmbeddingError error);

// The same request with the embedding_model and embedding_dimensions of the current
// SystemSettings, read on every call; when they cannot be read, that failure is returned and
// nothing is sent. An answer without vectors is LLMParsing "No embedding data received"; a
// vector of another length than the settings ask for is LLMParsing naming both lengths.
asio::awaitable<Result<std::vector<float>>> generate_embedding(const platform::openai::Client& client,
                                                               std::string_view input,
                                                               const storage::db::SurrealDbClient& db);

}  // namespace common::utils::embedding
