/*
 * Builds the answer that a route gives when nothing is scripted for it, from the request alone and
 * with no stored state, so equal requests get equal answers. default_answer chooses by route; a
 * chat body passes through chat_content, which picks a text by schema name and then by image, and
 * the text goes out whole or through streamed. Embedding inputs are hashed into seeds for
 * unit_vector. Fields are read without type checks, so a wrongly typed one throws from the JSON
 * library and the caller has to catch it. multipart_parts stands apart and splits upload bodies
 * for the request record.
 */
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <regex>
#include <set>

#include "fake_model_service/answers.hpp"

namespace testing {

namespace {

using Json = nlohmann::ordered_json;

// The steps of SplitMix64. Unsigned arithmetic wraps, so overflow is well defined and an input
// gives the same output on every platform.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a over bytes. Reading them as unsigned char keeps bytes from 0x80 up from being
// sign-extended into the upper bits of the hash. Empty text returns the starting value.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// A unit vector of pseudo-random components drawn from the seed.
std::vector<float> unit_vector(std::uint64_t seed, std::size_t dimensions) {
    std::vector<float> v(dimensions);
    double norm = 0;
    for (std::size_t i = 0; i < dimensions; ++i) {
        // The index is mixed before it meets the seed, so neighbouring components do not start
        // from nearly equal inputs. Each component depends on seed and index alone, not on the one
        // before it.
        auto bits = mix(seed ^ mix(i));
        // The top 53 bits fit a double exactly. Dividing by 2^53 gives [0, 1), then the range is
        // stretched to -1..1: a shifted value of 2^52 becomes 0.5 and then 0.0.
        v[i] = static_cast<float>(static_cast<double>(bits >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0);
        norm += static_cast<double>(v[i]) * v[i];
    }
    norm = std::sqrt(norm);
    // With zero dimensions the sum stays 0, so the division is skipped and the empty vector is
    // returned.
    if (norm > 0) {
        for (auto& x : v) x = static_cast<float>(x / norm);
    }
    return v;
}

}  // namespace

std::vector<float> fake_embedding(std::string_view text, std::size_t dimensions) {
    return unit_vector(fnv1a(text), dimensions);
}

// The model's hash is mixed once more before the XOR. With a plain XOR, a text equal to the model
// name would cancel to seed 0, and swapping text and model would give the same vector.
std::vector<float> fake_embedding(std::string_view text, std::size_t dimensions, std::string_view model) {
    return unit_vector(fnv1a(text) ^ mix(fnv1a(model)), dimensions);
}

namespace fake {

namespace {

// Joins the text of the user messages in order with no separator. Content may be a plain string or
// an array of parts, of which those of type "text" count. Missing or null content matches neither
// form and adds nothing.
std::string user_text(const Json& request) {
    std::string out;
    for (const auto& m : request.value("messages", Json::array())) {
        if (m.value("role", "") != "user") continue;
        const auto content = m.value("content", Json());
        if (content.is_string()) out += content.get<std::string>();
        if (content.is_array()) {
            for (const auto& part : content) {
                if (part.value("type", "") == "text") out += part.value("text", "");
            }
        }
    }
    return out;
}

// Looks at messages of every role, unlike user_text. String content cannot hold an image part and
// is skipped.
bool has_image(const Json& request) {
    for (const auto& m : request.value("messages", Json::array())) {
        const auto content = m.value("content", Json());
        if (!content.is_array()) continue;
        for (const auto& part : content) {
            if (part.value("type", "") == "image_url") return true;
        }
    }
    return false;
}

// An empty result means that no named schema was asked for: response_format is absent, has no
// json_schema, or its schema has no name.
std::string schema_name(const Json& request) {
    auto format = request.find("response_format");
    if (format == request.end() || !format->contains("json_schema")) return "";
    return format->value("json_schema", Json::object()).value("name", "");
}

// A few entities named after words of the submitted content, and one relationship between them.
std::string extraction_answer(const std::string& message) {
    std::string content = message;
    // The marker is 9 characters long, newline included. Without it the whole message is used.
    if (auto at = content.find("Content:\n"); at != std::string::npos) content = content.substr(at + 9);
    // Cutting here keeps words of the list of existing entities from becoming names.
    if (auto at = content.find("\nExisting KnowledgeEntities in database:"); at != std::string::npos) {
        content = content.substr(0, at);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string word;
    // Ends the current word. It becomes a name if it has at least 4 characters, fewer than 3 names
    // are held and it has not been seen in another case: "Tomato" then "tomato" keeps the first
    // spelling.
    auto take = [&] {
        if (word.size() >= 4 && names.size() < 3) {
            std::string lower;
            for (unsigned char c : word) lower += static_cast<char>(std::tolower(c));
            if (seen.insert(lower).second) names.push_back(word);
        }
        word.clear();
    };
    for (unsigned char c : content) {
        if (std::isalnum(c)) word += static_cast<char>(c);
        else take();
    }
    // A word that runs up to the end of the text has no separator after it, so it is taken here.
    take();
    // The relationship below refers to entity_1 and entity_2, so at least two names must exist. No
    // usable word gives Topic and Note; one word gives that word and Topic.
    for (const char* filler : {"Topic", "Note"}) {
        if (names.size() < 2) names.emplace_back(filler);
    }
    Json entities = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Json e;
        e["key"] = "entity_" + std::to_string(i + 1);
        e["name"] = names[i];
        e["description"] = "Taken from the submitted text: " + names[i];
        e["entity_type"] = "Idea";
        entities.push_back(std::move(e));
    }
    Json relationship;
    relationship["type"] = "RelatedTo";
    relationship["source"] = "entity_1";
    relationship["target"] = "entity_2";
    Json out;
    out["knowledge_entities"] = std::move(entities);
    out["relationships"] = Json::array({std::move(relationship)});
    return out.dump();
}

// Cites the first entity id found in the context.
std::string cited_answer(const std::string& message) {
    static const std::regex kUuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    Json out;
    out["answer"] = "Here is what your knowledge base holds on this.";
    out["references"] = Json::array();
    std::smatch match;
    // Without a match, references stays an empty array. A match keeps the letter case of the
    // message.
    if (std::regex_search(message, match, kUuid)) out["references"].push_back({{"reference", match.str()}});
    return out.dump();
}

// The schema is tested before the image, so a request with both gets JSON that fits its schema
// rather than the image description.
std::string chat_content(const Json& request) {
    auto schema = schema_name(request);
    if (schema == "content_analysis") return extraction_answer(user_text(request));
    if (!schema.empty()) return cited_answer(user_text(request));
    if (has_image(request)) return "A short description of the image.";
    return "This is a short answer from the fake model service.";
}

// Streams the text in pieces of a few characters, cut wherever they fall.
ScriptedAnswer streamed(const std::string& content) {
    // Counts bytes: the 51-byte default answer becomes seven pieces of 7 and one of 2. Empty
    // content gives no pieces.
    std::vector<std::string> deltas;
    for (std::size_t i = 0; i < content.size(); i += 7) deltas.push_back(content.substr(i, 7));
    return ScriptedAnswer::chat_stream(std::move(deltas));
}

// Returns one vector per input, in input order. A missing input gives an empty list.
ScriptedAnswer embeddings_answer(const Json& request, bool per_model) {
    auto dims = request.value("dimensions", FakeModelService::kDefaultDimensions);
    const auto model = request.value("model", std::string());
    auto vector_of = [&](const std::string& text) {
        return per_model ? fake_embedding(text, dims, model) : fake_embedding(text, dims);
    };
    std::vector<std::vector<float>> vectors;
    const auto input = request.value("input", Json());
    if (input.is_string()) vectors.push_back(vector_of(input.get<std::string>()));
    if (input.is_array()) {
        // An element that is not a string is hashed by its JSON text, so a token list [1,2] is
        // embedded as "[1,2]".
        for (const auto& text : input) vectors.push_back(vector_of(text.is_string() ? text.get<std::string>() : text.dump()));
    }
    return ScriptedAnswer::embeddings(std::move(vectors));
}

ScriptedAnswer model_list() {
    Json data = Json::array();
    for (const char* id : {"gpt-4o-mini", "gpt-4o", "text-embedding-3-small", "whisper-1"}) {
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
    }
    return ScriptedAnswer::json(Json{{"object", "list"}, {"data", std::move(data)}}.dump());
}

}  // namespace

// The model list and transcriptions are answered before the body is parsed, since neither depends
// on a JSON body.
ScriptedAnswer default_answer(std::string_view route, const RecordedRequest& request, bool per_model_embeddings) {
    if (route == fake_routes::kModels) return model_list();
    if (route == fake_routes::kTranscriptions) return ScriptedAnswer::transcription("This is a short transcription.");
    if (route != fake_routes::kChat && route != fake_routes::kEmbeddings) {
        return ScriptedAnswer::error(404, "Unknown route " + request.path);
    }
    // With exceptions turned off, unparsable text yields a discarded value, which is not an object
    // and so gets the same 400 as an array or a number.
    auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return ScriptedAnswer::error(400, "The request body is not a JSON object");
    if (route == fake_routes::kEmbeddings) return embeddings_answer(body, per_model_embeddings);
    auto content = chat_content(body);
    if (body.value("stream", false)) return streamed(content);
    return ScriptedAnswer::chat(content);
}

// Returns no parts for another content type or a missing boundary. A body that breaks off keeps
// the parts completed before the break.
std::vector<RecordedPart> multipart_parts(std::string_view content_type, std::string_view body) {
    std::vector<RecordedPart> parts;
    auto at = content_type.find("boundary=");
    if (!content_type.starts_with("multipart/form-data") || at == std::string_view::npos) return parts;
    std::string boundary(content_type.substr(at + 9));
    if (auto end = boundary.find(';'); end != std::string::npos) boundary.resize(end);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    auto pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        pos += delimiter.size();
        // Two dashes straight after the delimiter mark the end of the body.
        if (body.substr(pos, 2) == "--") break;
        pos += 2;  // CRLF after the delimiter
        auto head_end = body.find("\r\n\r\n", pos);
        // The CRLF before a delimiter belongs to the delimiter, so searching for both together
        // keeps it out of the part's data.
        auto next = body.find("\r\n" + delimiter, pos);
        if (head_end == std::string_view::npos || next == std::string_view::npos) break;
        RecordedPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        // The keys passed in begin with "; ", so looking for name does not match inside filename.
        auto param = [&](std::string_view key) -> std::optional<std::string> {
            auto k = head.find(key);
            if (k == std::string_view::npos) return std::nullopt;
            auto start = k + key.size();
            auto stop = head.find('"', start);
            return std::string(head.substr(start, stop - start));
        };
        part.name = param("; name=\"").value_or("");
        // Stays empty for a plain form field, which tells it from a file sent with an empty name.
        part.file_name = param("; filename=\"");
        if (auto ct = head.find("Content-Type: "); ct != std::string_view::npos) {
            auto stop = head.find("\r\n", ct);
            // The last header line has no CRLF within head, so its value runs to the end.
            part.content_type = std::string(head.substr(ct + 14, stop == std::string_view::npos ? stop : stop - ct - 14));
        }
        part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        // Steps over the CRLF so that pos stands on the delimiter, as the top of the loop expects.
        pos = next + 2;
    }
    return parts;
}

}  // namespace fake

}  // namespace testing
