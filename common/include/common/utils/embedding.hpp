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

}  // namespace common::utils::embedding
