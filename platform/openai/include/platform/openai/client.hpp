#pragma once
// Asynchronous client of an OpenAI-compatible model service. Built from an API key and a base
// URL ("https://api.openai.com/v1" or a local server); routes join the base without a doubled
// "/". The key goes only into the "Authorization: Bearer" header and is never logged.
// Copies share their connection settings and kept-alive connections; every call may run
// concurrently with any other.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/openai/error.hpp"
#include "platform/openai/sse.hpp"
#include "platform/openai/types.hpp"

namespace platform::openai {

namespace asio = boost::asio;

// Well below the 300 s lease of an ingestion task, so a hanging service fails the task in time.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{120};
// A streamed answer may take as long as it likes, but not fall silent for longer than this.
inline constexpr std::chrono::seconds kStreamSilenceTimeout{60};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    std::chrono::milliseconds stream_silence_timeout = kStreamSilenceTimeout;
    std::string extra_trusted_pem;  // beside the system trust store
    // Connections kept alive for the next requests; the pipeline has a few requests in flight.
    std::size_t max_idle_connections = 8;
};

// A streamed chat completion. Owns its connection; dropping it stops reading the answer.
class ChatStream {
public:
    explicit ChatStream(http::ResponseStream response) : response_(std::move(response)) {}

    // The next chunk as soon as it has arrived; no value once "[DONE]" came or the stream ended.
    // A chunk that does not read fails alone (Kind::Parse) and the stream goes on; a failed
    // transport or a silence beyond the time-out fails and ends it.
    asio::awaitable<std::optional<std::expected<ChatChunk, Error>>> next();

private:
    http::ResponseStream response_;
    SseParser parser_;
    std::vector<SseEvent> pending_;
    std::size_t next_pending_ = 0;
    bool ended_ = false;
};

class Client {
public:
    Client(std::string api_key, std::string base_url);
    Client(std::string api_key, std::string base_url, ClientOptions options);

    // POST {base}/chat/completions
    asio::awaitable<std::expected<ChatResponse, Error>> chat(const ChatRequest& request) const;
    // The same with "stream": true; returns once the service has accepted the request.
    asio::awaitable<std::expected<ChatStream, Error>> chat_stream(const ChatRequest& request) const;
    // POST {base}/embeddings
    asio::awaitable<std::expected<EmbeddingResponse, Error>> embeddings(const EmbeddingRequest& request) const;
    // POST {base}/audio/transcriptions
    asio::awaitable<std::expected<Transcription, Error>> transcribe(const TranscriptionRequest& request) const;
    // GET {base}/models
    asio::awaitable<std::expected<ModelList, Error>> list_models() const;

    const std::string& base_url() const { return base_url_; }

private:
    http::ClientRequest request(http::Verb method, std::string_view route) const;
    asio::awaitable<std::expected<std::string, Error>> exchange(http::ClientRequest request) const;

    std::string api_key_;
    std::string base_url_;
    http::Client http_;
};

// The request bodies exactly as sent.
std::string chat_request_body(const ChatRequest& request, bool stream);
std::string embedding_request_body(const EmbeddingRequest& request);

}  // namespace platform::openai
