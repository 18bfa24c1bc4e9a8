#pragma once
// A fake OpenAI-compatible model service on a loopback port, for tests and local runs.
// It answers below the base path "/v1": chat completions (plain and streamed), embeddings,
// audio transcriptions and the model list. Each route answers from its queue of scripted
// answers first, in order, then with a default answer that is good enough to drive the whole
// system end to end. Every request is recorded for assertions.
// The server runs on a thread of its own, so synchronous tests can use it; all members are
// thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing {

namespace fake_routes {
inline constexpr std::string_view kChat = "/chat/completions";
inline constexpr std::string_view kEmbeddings = "/embeddings";
inline constexpr std::string_view kTranscriptions = "/audio/transcriptions";
inline constexpr std::string_view kModels = "/models";
}  // namespace fake_routes

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    FakeHeaders headers;
    std::string body;                 // raw bytes
    std::vector<RecordedPart> parts;  // for multipart/form-data bodies
    std::size_t connection = 0;       // which accepted connection it came on, from 1

    std::optional<std::string> header(std::string_view name) const;  // any letter case
};

struct ScriptedAnswer {
    unsigned status = 200;
    std::string content_type = "application/json";
    FakeHeaders headers;
    std::string body;
    // When set, the body is these pieces instead, each sent as its own chunk.
    std::optional<std::vector<std::string>> pieces;
    std::chrono::milliseconds delay{0};        // before the status line
    std::chrono::milliseconds piece_delay{0};  // before each piece
    bool hang = false;     // never answers; with pieces, holds the body open after them
    bool cut_off = false;  // drops the connection after the pieces, leaving the body unfinished
    bool close_after = false;  // closes the connection after a whole answer that offered keep-alive
    bool unanswered = false;   // closes the connection on reading the request, answering nothing

    static ScriptedAnswer json(std::string body, unsigned status = 200);
    // The service's error form: {"error": {"message", "type", "param", "code"}}.
    static ScriptedAnswer error(unsigned status, std::string message);
    static ScriptedAnswer malformed(std::string body = "{\"choices\": [{\"message\": ");
    static ScriptedAnswer chat(std::string content);
    static ScriptedAnswer chat_zero_choices();
    static ScriptedAnswer chat_null_content();
    static ScriptedAnswer chat_refusal(std::string refusal);
    // A streamed chat completion: a role chunk, one chunk per delta, a finish chunk, "[DONE]";
    // each event is one piece.
    static ScriptedAnswer chat_stream(std::vector<std::string> deltas);
    // An event stream of exactly these bytes, piece by piece.
    static ScriptedAnswer event_stream(std::vector<std::string> pieces);
    static ScriptedAnswer embeddings(std::vector<std::vector<float>> vectors);
    static ScriptedAnswer transcription(std::string text);
    static ScriptedAnswer redirect(unsigned status, std::string location);
    static ScriptedAnswer hanging();
    static ScriptedAnswer closed_unanswered();

    ScriptedAnswer with_delay(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    ScriptedAnswer with_piece_delay(std::chrono::milliseconds d) && {
        piece_delay = d;
        return std::move(*this);
    }
    ScriptedAnswer hang_after_pieces() && {
        hang = true;
        return std::move(*this);
    }
    ScriptedAnswer then_close() && {
        close_after = true;
        return std::move(*this);
    }
    ScriptedAnswer cut_off_after_pieces() && {
        cut_off = true;
        return std::move(*this);
    }
};

// The default embedding of a text: a unit vector derived from a hash of the text, so the same
// text always gets the same vector.
std::vector<float> fake_embedding(std::string_view text, std::size_t dimensions);
// The default embedding of a text by one model, once the service tells models apart.
std::vector<float> fake_embedding(std::string_view text, std::size_t dimensions, std::string_view model);

class FakeModelService {
public:
    static constexpr std::size_t kDefaultDimensions = 1536;

    // Listens on 127.0.0.1; port 0 takes a free one. Fails by exception (a test set-up fault).
    explicit FakeModelService(std::uint16_t port = 0);
    ~FakeModelService();
    FakeModelService(const FakeModelService&) = delete;
    FakeModelService& operator=(const FakeModelService&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

    // Queues an answer for a route below the base (fake_routes, or any other path).
    void script(std::string_view route, ScriptedAnswer answer);
    // Every default answer of the route waits this long first (a slow service).
    void slow_down(std::string_view route, std::chrono::milliseconds delay);
    // Every streamed default answer of the route spaces its pieces evenly over this long (a
    // model that writes slowly, holding its stream open).
    void stream_over(std::string_view route, std::chrono::milliseconds duration);
    // Every streamed default answer of the route sends one event that is no JSON after its
    // first `pieces` pieces (a model service that garbles one piece of an answer).
    void garble_stream_after(std::string_view route, std::size_t pieces);

    // From now on a default embedding depends on the model asked for as well, so a stored vector
    // tells which model made it (fake_embedding with the model).
    void tell_models_apart();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view route) const;
    std::size_t connections_accepted() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testing
