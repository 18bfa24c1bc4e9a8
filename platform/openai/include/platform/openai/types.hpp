#pragma once
// Requests and answers of the OpenAI-compatible API, as far as Velka uses them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::openai {

// One part of a message's content: a text, or an image given by URL (a data URL works).
struct ContentPart {
    enum class Kind { Text, ImageUrl };
    Kind kind = Kind::Text;
    std::string text;                   // Kind::Text
    std::string url;                    // Kind::ImageUrl
    std::optional<std::string> detail;  // Kind::ImageUrl: "low", "high" or "auto"

    static ContentPart of_text(std::string text) { return {Kind::Text, std::move(text), {}, {}}; }
    static ContentPart of_image(std::string url, std::optional<std::string> detail = std::nullopt) {
        return {Kind::ImageUrl, {}, std::move(url), std::move(detail)};
    }
};

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::variant<std::string, std::vector<ContentPart>> content;

    static ChatMessage system(std::string text) { return {"system", std::move(text)}; }
    static ChatMessage user(std::string text) { return {"user", std::move(text)}; }
    static ChatMessage user(std::vector<ContentPart> parts) { return {"user", std::move(parts)}; }
    static ChatMessage assistant(std::string text) { return {"assistant", std::move(text)}; }
};

// response_format of kind "json_schema".
struct JsonSchemaFormat {
    std::string name;
    std::optional<std::string> description;
    nlohmann::ordered_json schema;
    bool strict = true;
};

// Sent with members in this order: model, messages, response_format (when set), and "stream"
// only for the streamed call. Nothing else is ever sent.
struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<JsonSchemaFormat> response_format;
};

struct ChatChoice {
    std::uint32_t index = 0;
    std::optional<std::string> content;  // absent when null or missing
    std::optional<std::string> refusal;
    std::optional<std::string> finish_reason;
};

struct ChatResponse {
    std::string id;
    std::string model;
    std::vector<ChatChoice> choices;

    // The content of the first choice's message, when there is a choice with content.
    std::optional<std::string> first_content() const {
        if (choices.empty()) return std::nullopt;
        return choices.front().content;
    }
};

// One chunk of a streamed chat completion: the delta of each choice.
struct ChatChunkChoice {
    std::uint32_t index = 0;
    std::optional<std::string> content;
    std::optional<std::string> refusal;
    std::optional<std::string> finish_reason;
};

struct ChatChunk {
    std::string id;
    std::string model;
    std::vector<ChatChunkChoice> choices;

    // The delta content of the first choice; empty when there is none.
    std::string_view piece() const {
        if (choices.empty() || !choices.front().content) return {};
        return *choices.front().content;
    }
};

// Sent with members in this order: model, input, dimensions (when set). encoding_format and
// user are never sent, so the service answers with floats.
struct EmbeddingRequest {
    std::string model;
    std::vector<std::string> input;
    std::optional<std::uint32_t> dimensions;
};

struct Embedding {
    std::uint32_t index = 0;
    std::vector<float> embedding;
};

struct EmbeddingResponse {
    std::string model;
    std::vector<Embedding> data;  // in the order the service sent them
};

// Sent as multipart/form-data: the part "file" (under file_name) then the part "model".
struct TranscriptionRequest {
    std::string model;
    std::string file_name;
    std::string file_bytes;
};

struct Transcription {
    std::string text;
};

struct Model {
    std::string id;
    std::string object;
    std::int64_t created = 0;
    std::string owned_by;
};

struct ModelList {
    std::string object;
    std::vector<Model> data;  // in the order the service sent them
};

}  // namespace platform::openai
