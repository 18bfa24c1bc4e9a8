/*
 * Turns JSON bodies from the model service into the API's response types, or into an Error when
 * they do not read. The per-endpoint readers pass a lambda to read, which parses the body, insists
 * on an object and catches what the lambda throws, so a lambda can use at() and get() without
 * checks of its own. Failed answers take another path: service_error asks embedded_error for the
 * service's own message and otherwise quotes the body. No state is kept between calls.
 */
#include "decode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform::openai::decode {

namespace {

using json = nlohmann::json;

Error parse_error(std::string_view what, std::string_view detail) {
    return {fmt::format("the model service sent an answer that does not read as {}: {}", what, detail), Error::Kind::Parse};
}

// Absent and null both give nullopt, while an empty string stays a value. Another type, such as
// the number 7, makes get throw type_error, which read turns into a Parse error.
std::optional<std::string> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const json& object, const char* key) { return optional_text(object, key).value_or(""); }

// A missing or null index counts as 0, so a delta that leaves it out belongs to the first choice.
std::uint32_t index_of(const json& object) {
    auto it = object.find("index");
    return it == object.end() || it->is_null() ? 0 : it->get<std::uint32_t>();
}

// Runs a reader over the parsed body; the JSON library's faults become Parse errors.
template <class T, class Read>
std::expected<T, Error> read(std::string_view body, std::string_view what, Read read_value) {
    try {
        auto value = json::parse(body);
        // Arrays, strings and numbers are valid JSON too, so they are turned away here, before the
        // lambda looks up members.
        if (!value.is_object()) return std::unexpected(parse_error(what, "not a JSON object"));
        return read_value(value);
    } catch (const json::exception& e) {
        return std::unexpected(parse_error(what, e.what()));
    }
}

}  // namespace

std::expected<ChatResponse, Error> chat_response(std::string_view body) {
    return read<ChatResponse>(body, "a chat completion", [](const json& v) {
        ChatResponse out{text_or_empty(v, "id"), text_or_empty(v, "model"), {}};
        // at throws when choices is missing, so {"id":"x"} is a Parse error, whereas an empty
        // array gives a response with no choices.
        for (const auto& c : v.at("choices")) {
            const auto& message = c.at("message");
            out.choices.push_back({index_of(c), optional_text(message, "content"), optional_text(message, "refusal"),
                                   optional_text(c, "finish_reason")});
        }
        return out;
    });
}

std::expected<ChatChunk, Error> chat_chunk(std::string_view data) {
    return read<ChatChunk>(data, "a chat completion chunk", [](const json& v) {
        ChatChunk out{text_or_empty(v, "id"), text_or_empty(v, "model"), {}};
        auto choices = v.find("choices");
        // Unlike chat_response, a chunk without choices is accepted and carries only its id and
        // model.
        if (choices == v.end() || choices->is_null()) return out;
        for (const auto& c : *choices) {
            ChatChunkChoice choice{index_of(c), std::nullopt, std::nullopt, optional_text(c, "finish_reason")};
            auto delta = c.find("delta");
            if (delta != c.end() && !delta->is_null()) {
                choice.content = optional_text(*delta, "content");
                choice.refusal = optional_text(*delta, "refusal");
            }
            out.choices.push_back(std::move(choice));
        }
        return out;
    });
}

std::expected<EmbeddingResponse, Error> embedding_response(std::string_view body) {
    return read<EmbeddingResponse>(body, "an embeddings answer", [](const json& v) {
        EmbeddingResponse out{text_or_empty(v, "model"), {}};
        // Entries stay in the order received; index is stored but not used for sorting.
        for (const auto& e : v.at("data")) {
            out.data.push_back({index_of(e), e.at("embedding").get<std::vector<float>>()});
        }
        return out;
    });
}

std::expected<Transcription, Error> transcription(std::string_view body) {
    return read<Transcription>(body, "a transcription",
                               [](const json& v) { return Transcription{v.at("text").get<std::string>()}; });
}

std::expected<ModelList, Error> model_list(std::string_view body) {
    return read<ModelList>(body, "a model list", [](const json& v) {
        ModelList out{text_or_empty(v, "object"), {}};
        for (const auto& m : v.at("data")) {
            auto created = m.find("created");
            out.data.push_back({m.at("id").get<std::string>(), text_or_empty(m, "object"),
                                created == m.end() || created->is_null() ? 0 : created->get<std::int64_t>(),
                                text_or_empty(m, "owned_by")});
        }
        return out;
    });
}

std::optional<Error> embedded_error(unsigned status, std::string_view body) {
    // With exceptions switched off, parse returns a discarded value for bad JSON. is_object is
    // false for it, so plain text and an empty body give nullopt.
    auto value = json::parse(body, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto error = value.find("error");
    if (error == value.end()) return std::nullopt;
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return Error{message->get<std::string>(), Error::Kind::Api, status};
    }
    if (error->is_string()) return Error{error->get<std::string>(), Error::Kind::Api, status};
    // Reached when error is null, or an object without a string message; service_error then quotes
    // the body instead.
    return std::nullopt;
}

Error service_error(unsigned status, std::string_view body) {
    if (auto own = embedded_error(status, body)) return *own;
    constexpr std::size_t kExcerpt = 200;
    std::string excerpt(body.substr(0, kExcerpt));
    // The dots appear only when something was cut: 200 bytes are quoted whole, 201 become the
    // first 200 and "...".
    if (body.size() > kExcerpt) excerpt += "...";
    if (excerpt.empty()) return {fmt::format("the model service answered with status {}", status), Error::Kind::Api, status};
    return {fmt::format("the model service answered with status {}: {}", status, excerpt), Error::Kind::Api, status};
}

}  // namespace platform::openai::decode
