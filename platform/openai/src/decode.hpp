#pragma once
// Reading the service's answers into the API types.

#include <expected>
#include <string_view>

#include "platform/openai/error.hpp"
#include "platform/openai/types.hpp"

namespace platform::openai::decode {

std::expected<ChatResponse, Error> chat_response(std::string_view body);
std::expected<ChatChunk, Error> chat_chunk(std::string_view data);
std::expected<EmbeddingResponse, Error> embedding_response(std::string_view body);
std::expected<Transcription, Error> transcription(std::string_view body);
std::expected<ModelList, Error> model_list(std::string_view body);

// The error of a failed answer: the service's own error.message when the body carries one.
Error service_error(unsigned status, std::string_view body);
// A JSON body holding an "error" object, whatever the status.
std::optional<Error> embedded_error(unsigned status, std::string_view body);

}  // namespace platform::openai::decode
