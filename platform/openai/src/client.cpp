/*
 * Turns typed requests into HTTP calls to the model service, and the answers into typed values or
 * an Error. Plain calls build a request from base URL, route and key and pass it to exchange,
 * which sorts out failures before a decode function reads the body. A streamed call opens the
 * response and hands it to a ChatStream, which pulls pieces through the event parser and gives out
 * one chunk per call. The client's calls leave its members unchanged, but a ChatStream keeps its
 * parser, queue and end flag between calls, so one next() must finish before another starts.
 */
#include "platform/openai/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode.hpp"
#include "platform/http/client_multipart.hpp"
#include "platform/log/log.hpp"

namespace platform::openai {

namespace {

using ordered_json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "platform::openai";
// Limits how much of a refused stream's error body is read, here 65536 bytes.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Text that is not valid UTF-8 (a damaged PDF, say) is sent with U+FFFD in place of the bad bytes.
std::string dump(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Plain text becomes a bare JSON string and parts become an array, so a single text part "Hi"
// gives [{"type":"text","text":"Hi"}]. Starting from array() makes an empty list of parts come out
// as [] rather than null.
ordered_json content_json(const std::variant<std::string, std::vector<ContentPart>>& content) {
    if (const auto* text = std::get_if<std::string>(&content)) return *text;
    auto parts = ordered_json::array();
    for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
        ordered_json p;
        if (part.kind == ContentPart::Kind::Text) {
            p["type"] = "text";
            p["text"] = part.text;
        } else {
            p["type"] = "image_url";
            p["image_url"]["url"] = part.url;
            // The member is left out when unset, not sent as null. The nested object already
            // exists, created by the assignment of its url.
            if (part.detail) p["image_url"]["detail"] = *part.detail;
        }
        parts.push_back(std::move(p));
    }
    return parts;
}

// The names shift here: the request time-out becomes the total one and the stream silence becomes
// the idle one. chat_stream reads the total time-out back from these settings for its error
// bodies.
http::ClientSettings http_settings(const ClientOptions& options) {
    http::ClientSettings s;
    s.connect_timeout = options.connect_timeout;
    s.total_timeout = options.request_timeout;
    s.idle_timeout = options.stream_silence_timeout;
    s.extra_trusted_pem = options.extra_trusted_pem;
    s.max_idle_per_host = options.max_idle_connections;
    return s;
}

// A time-out keeps its own kind so that callers can tell it apart, and other failures become
// Transport. The status stays 0, as there is no answer to take it from.
Error transport_error(const http::ClientError& e) {
    return {e.message, e.kind == http::ClientError::Kind::Timeout ? Error::Kind::Timeout : Error::Kind::Transport};
}

// Only 200 to 299 count, so a redirect status that arrives here is treated as an error answer.
bool success(unsigned status) { return status >= 200 && status < 300; }

}  // namespace

// ordered_json writes members in the order they are first assigned, so the order of these
// statements is the order on the wire.
std::string chat_request_body(const ChatRequest& request, bool stream) {
    ordered_json body;
    body["model"] = request.model;
    // Created up front so that a request without messages sends [] instead of lacking the member.
    body["messages"] = ordered_json::array();
    for (const auto& m : request.messages) {
        ordered_json message;
        message["role"] = m.role;
        message["content"] = content_json(m.content);
        body["messages"].push_back(std::move(message));
    }
    if (request.response_format) {
        const auto& f = *request.response_format;
        ordered_json schema;
        schema["name"] = f.name;
        if (f.description) schema["description"] = *f.description;
        schema["schema"] = f.schema;
        schema["strict"] = f.strict;
        body["response_format"]["type"] = "json_schema";
        body["response_format"]["json_schema"] = std::move(schema);
    }
    // The plain call leaves the member out altogether rather than sending false.
    if (stream) body["stream"] = true;
    return dump(body);
}

std::string embedding_request_body(const EmbeddingRequest& request) {
    ordered_json body;
    body["model"] = request.model;
    body["input"] = request.input;
    if (request.dimensions) body["dimensions"] = *request.dimensions;
    return dump(body);
}

Client::Client(std::string api_key, std::string base_url) : Client(std::move(api_key), std::move(base_url), {}) {}

// Trailing slashes are removed because routes bring their own: a base ending in "/v1//" becomes
// "/v1", and "/models" then gives "/v1/models". An empty base ends the loop at once, since it does
// not end with a slash.
Client::Client(std::string api_key, std::string base_url, ClientOptions options)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), http_(http_settings(options)) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
}

// The route must begin with "/", as the base no longer ends with one. The key is put in a header
// and not in the URL, which matters because the URL is logged.
http::ClientRequest Client::request(http::Verb method, std::string_view route) const {
    http::ClientRequest r;
    r.method = method;
    r.url = base_url_ + std::string(route);
    r.headers.push_back({"Authorization", "Bearer " + api_key_});
    return r;
}

// The checks run from the outside in: first whether there was an answer, then its status, then an
// error carried inside a successful answer. A body that comes back from here has passed all three,
// but its shape is still for the decoder to judge.
asio::awaitable<std::expected<std::string, Error>> Client::exchange(http::ClientRequest request) const {
    // Logged before sending because the request is moved away on the next line.
    log::debug(kTarget, "Sending request to the model service",
               {{"method", std::string(boost::beast::http::to_string(request.method))}, {"url", request.url}});
    auto answer = co_await http_.send(std::move(request));
    if (!answer) co_return std::unexpected(transport_error(answer.error()));
    log::debug(kTarget, "Model service answered", {{"status", answer->status}, {"bytes", answer->body.size()}});
    if (!success(answer->status)) co_return std::unexpected(decode::service_error(answer->status, answer->body));
    if (auto error = decode::embedded_error(answer->status, answer->body)) co_return std::unexpected(*error);
    // The move is written out because the body is a member of a local object, and would otherwise
    // be copied.
    co_return std::move(answer->body);
}

asio::awaitable<std::expected<ChatResponse, Error>> Client::chat(const ChatRequest& chat) const {
    auto r = request(http::Verb::post, "/chat/completions");
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = chat_request_body(chat, false);
    auto body = co_await exchange(std::move(r));
    // Errors from the exchange pass on unchanged; the decoder below can still fail on a body that
    // does not read.
    if (!body) co_return std::unexpected(body.error());
    co_return decode::chat_response(*body);
}

asio::awaitable<std::expected<EmbeddingResponse, Error>> Client::embeddings(const EmbeddingRequest& embedding) const {
    auto r = request(http::Verb::post, "/embeddings");
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = embedding_request_body(embedding);
    auto body = co_await exchange(std::move(r));
    if (!body) co_return std::unexpected(body.error());
    co_return decode::embedding_response(*body);
}

asio::awaitable<std::expected<Transcription, Error>> Client::transcribe(const TranscriptionRequest& transcription) const {
    // Only the file part has a file name and content type; the model is a plain form field and
    // goes without both.
    const http::MultipartPart parts[] = {
        {"file", transcription.file_bytes, transcription.file_name, "application/octet-stream"},
        {"model", transcription.model, std::nullopt, std::nullopt},
    };
    auto form = http::encode_multipart(parts);
    auto r = request(http::Verb::post, "/audio/transcriptions");
    // The content type must come from the encoder, because it names the boundary that separates
    // the parts in these very bytes.
    r.headers.push_back({"Content-Type", form.content_type});
    r.body = std::move(form.bytes);
    auto body = co_await exchange(std::move(r));
    if (!body) co_return std::unexpected(body.error());
    co_return decode::transcription(*body);
}

asio::awaitable<std::expected<ModelList, Error>> Client::list_models() const {
    auto r = request(http::Verb::get, "/models");
    auto body = co_await exchange(std::move(r));
    if (!body) co_return std::unexpected(body.error());
    co_return decode::model_list(*body);
}

asio::awaitable<std::expected<ChatStream, Error>> Client::chat_stream(const ChatRequest& chat) const {
    auto r = request(http::Verb::post, "/chat/completions");
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"Accept", "text/event-stream"});
    r.body = chat_request_body(chat, true);
    log::debug(kTarget, "Opening a streamed chat completion", {{"url", r.url}});
    // Returns with the status known and the body still unread, so a refusal can be reported from
    // this call instead of from the first next().
    auto response = co_await http_.open(std::move(r));
    if (!response) co_return std::unexpected(transport_error(response.error()));
    if (!success(response->status())) {
        // The error body is short; it has the total time-out of a plain request.
        response->set_deadline(std::chrono::steady_clock::now() + http_.settings().total_timeout);
        auto body = co_await response->read_rest(kMaxErrorBody);
        if (!body) co_return std::unexpected(transport_error(body.error()));
        co_return std::unexpected(decode::service_error(response->status(), *body));
    }
    // The response moves into the stream, which from then on owns the connection.
    co_return ChatStream(std::move(*response));
}

// Queued events are served before anything is read: a piece completing three events costs one read
// and serves three calls. A piece that completes none sends the loop round to read again.
asio::awaitable<std::optional<std::expected<ChatChunk, Error>>> ChatStream::next() {
    using Item = std::expected<ChatChunk, Error>;
    for (;;) {
        if (next_pending_ < pending_.size()) {
            const auto& event = pending_[next_pending_++];
            if (event.data == "[DONE]") {
                ended_ = true;
                // Drops whatever was queued behind the end marker. With the queue empty, later
                // calls fall through to the ended_ check and return no value.
                pending_.clear();
                co_return std::nullopt;
            }
            if (auto error = decode::embedded_error(response_.status(), event.data)) {
                ended_ = true;
                co_return Item(std::unexpected(*error));
            }
            co_return decode::chat_chunk(event.data);
        }
        if (ended_) co_return std::nullopt;
        if (parser_.overflowed()) {
            // Marking the end first means the overflow is reported once, and the call after it
            // returns no value.
            ended_ = true;
            co_return Item(std::unexpected(
                Error{"the model service sent a stream event larger than the limit", Error::Kind::Parse}));
        }
        // By now the queue is used up, for example 3 of 3, so list and index go back to zero
        // together. Resetting one alone would skip or repeat events of the next piece.
        pending_.clear();
        next_pending_ = 0;
        auto piece = co_await response_.next_piece();
        if (!piece) {
            ended_ = true;
            co_return Item(std::unexpected(transport_error(piece.error())));
        }
        // A piece has two layers: the outer one failed above, while an empty inner one means the
        // body ended normally. An event still lacking its closing blank line is then not handed
        // out.
        if (!*piece) {
            ended_ = true;
            co_return std::nullopt;
        }
        // Events completed before an overflow are still handed out; the overflow ends the stream after them.
        pending_ = parser_.feed(**piece);
    }
}

}  // namespace platform::openai
