#pragma once
// Turning one text into one embedding vector through the model service.
//
// Both give their failures as AppError: OpenAI when the call failed (transport, time-out, an
// error status or error answer, or an answer that does not decode; the client's error is the
// payload) and LLMParsing when the answer decoded but is unusable.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/system_settings.hpp"
#include "platform/openai/client.hpp"

namespace common::utils::embedding {

namespace asio = boost::asio;

// One embeddings request {model, input: [input], dimensions}; the first vector of the answer.
// A vector whose length is not `dimensions` is refused as LLMParsing, naming both lengths.
// Logs DEBUG "Embedding was created with N dimensions" (target common::utils::embedding).
asio::awaitable<Result<std::vector<float>>> generate_embedding_with_params(const platform::openai::Client& client,
                                                                           std::string_view input,
                                                                           std::string_view model,
                                                                           std::uint32_t dimensions);

// The same request, giving the vector whatever its length, for a caller that reports a wrong
// length itself (a wrong length is the model's answer, not a failure worth asking again).
asio::awaitable<Result<std::vector<float>>> embedding_of_any_length(const platform::openai::Client& client,
                                                                    std::string_view input, std::string_view model,
                                                                    std::uint32_t dimensions);

// The same request with the embedding_model and embedding_dimensions of the current
// SystemSettings, read on every call; when they cannot be read, that failure is returned and
// nothing is sent. An answer without vectors is LLMParsing "No embedding data received"; a
// vector of another length than the settings ask for is LLMParsing naming both lengths.
asio::awaitable<Result<std::vector<float>>> generate_embedding(const platform::openai::Client& client,
                                                               std::string_view input,
                                                               const storage::db::SurrealDbClient& db);

// The same request with settings the caller has read, for a run of embeddings that one reading
// serves (each read waits behind the database's writes).
asio::awaitable<Result<std::vector<float>>> generate_embedding(const platform::openai::Client& client,
                                                               std::string_view input,
                                                               const storage::types::SystemSettings& settings);

}  // namespace common::utils::embedding
