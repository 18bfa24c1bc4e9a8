/*
 * Provides the factories for answers that tests queue and that the default answers use. Whole
 * bodies go through json(), streams through event_stream(), and the remaining factories set the
 * fields that make the server redirect, stall or hang up. The server tells a stream from a whole
 * body by whether pieces is set, so a factory fills either body or pieces. Ids, times and token
 * counts are constants, which keeps the output repeatable.
 */
#include <nlohmann/json.hpp>

#include "testing/fake_model_service.hpp"

namespace testing {

namespace {

using Json = nlohmann::ordered_json;

Json completion(Json message, std::string_view finish_reason = "stop") {
    Json choice;
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = finish_reason;
    Json out;
    out["id"] = "chatcmpl-fake";
    out["object"] = "chat.completion";
    out["created"] = 1700000000;
    out["model"] = "fake-model";
    out["choices"] = Json::array({std::move(choice)});
    out["usage"] = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
    return out;
}

// Passing nullptr as content writes an explicit JSON null. Both keys are present in every message,
// so a refusal differs from an answer by value and not by shape.
Json assistant(Json content, Json refusal = nullptr) {
    Json message;
    message["role"] = "assistant";
    message["content"] = std::move(content);
    message["refusal"] = std::move(refusal);
    return message;
}

// Forms one server-sent event; the blank line at the end is what completes it for the reader. A
// null finish_reason means more is to come.
std::string chunk_event(Json delta, Json finish_reason) {
    Json choice;
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    Json chunk;
    chunk["id"] = "chatcmpl-fake";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1700000000;
    chunk["model"] = "fake-model";
    chunk["choices"] = Json::array({std::move(choice)});
    return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(std::string body, unsigned status) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

ScriptedAnswer ScriptedAnswer::error(unsigned status, std::string message) {
    nlohmann::ordered_json error;
    error["message"] = std::move(message);
    // A status of 500 or more is reported as server_error and the rest as invalid_request_error:
    // 503 gives the former, 404 the latter.
    error["type"] = status == 401 ? "invalid_request_error" : status >= 500 ? "server_error" : "invalid_request_error";
    error["param"] = nullptr;
    error["code"] = nullptr;
    return json(nlohmann::ordered_json{{"error", error}}.dump(), status);
}

ScriptedAnswer ScriptedAnswer::malformed(std::string body) { return json(std::move(body)); }

ScriptedAnswer ScriptedAnswer::chat(std::string content) { return json(completion(assistant(content)).dump()); }

// Starts from a complete answer and empties the list, so the other fields stay as in a normal
// reply.
ScriptedAnswer ScriptedAnswer::chat_zero_choices() {
    auto body = completion(assistant(""));
    body["choices"] = Json::array();
    return json(body.dump());
}

ScriptedAnswer ScriptedAnswer::chat_null_content() { return json(completion(assistant(nullptr)).dump()); }

ScriptedAnswer ScriptedAnswer::chat_refusal(std::string refusal) {
    return json(completion(assistant(nullptr, std::move(refusal))).dump());
}

// The role comes first with empty text, then one event per delta, then an empty delta with the
// finish reason, then the end mark, which is not JSON. So n deltas make n + 3 pieces, and an empty
// list still makes a complete stream.
ScriptedAnswer ScriptedAnswer::chat_stream(std::vector<std::string> deltas) {
    std::vector<std::string> pieces;
    pieces.push_back(chunk_event({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (auto& d : deltas) pieces.push_back(chunk_event({{"content", std::move(d)}}, nullptr));
    pieces.push_back(chunk_event(Json::object(), "stop"));
    pieces.push_back("data: [DONE]\n\n");
    return event_stream(std::move(pieces));
}

// The server sends each element as its own HTTP chunk, so the split chosen here is the split on
// the wire.
ScriptedAnswer ScriptedAnswer::event_stream(std::vector<std::string> pieces) {
    ScriptedAnswer a;
    a.content_type = "text/event-stream";
    a.pieces = std::move(pieces);
    return a;
}

// The index repeats the position in the list, which lets a client match vectors to its inputs.
ScriptedAnswer ScriptedAnswer::embeddings(std::vector<std::vector<float>> vectors) {
    Json data = Json::array();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
    }
    Json out;
    out["object"] = "list";
    out["data"] = std::move(data);
    out["model"] = "fake-embedding";
    out["usage"] = {{"prompt_tokens", 1}, {"total_tokens", 1}};
    return json(out.dump());
}

ScriptedAnswer ScriptedAnswer::transcription(std::string text) {
    return json(nlohmann::ordered_json{{"text", std::move(text)}}.dump());
}

ScriptedAnswer ScriptedAnswer::redirect(unsigned status, std::string location) {
    ScriptedAnswer a;
    a.status = status;
    a.content_type = "text/plain";
    a.headers.push_back({"Location", std::move(location)});
    return a;
}

// The server sends nothing for this answer and keeps the connection open, whereas
// closed_unanswered() makes it close the connection at once.
ScriptedAnswer ScriptedAnswer::hanging() {
    ScriptedAnswer a;
    a.hang = true;
    return a;
}

ScriptedAnswer ScriptedAnswer::closed_unanswered() {
    ScriptedAnswer a;
    a.unanswered = true;
    return a;
}

}  // namespace testing
