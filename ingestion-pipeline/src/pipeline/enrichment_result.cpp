/*
 * Turns the model's JSON answer into knowledge entities with embeddings and the relationships
 * between them. LLMEnrichmentResult::read checks the answer's shape, and to_database_entities then
 * gives each distinct key an id through GraphMapper, embeds the entities in parallel lanes and
 * resolves the relationships against the same ids. The lanes share one EmbeddingRun, which
 * collects the records and the first failure. analysis_json_schema describes the shape that read
 * expects, so the two must change together.
 */
#include "ingestion_pipeline/pipeline/enrichment_result.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <memory>

#include "common/storage/types/field_rules.hpp"
#include "common/utils/embedding.hpp"
#include "platform/async/spawn_child.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

namespace types = common::storage::types;
using Json = nlohmann::json;

constexpr std::string_view kStagesTarget = "ingestion_pipeline::pipeline::stages";

// Refuses a key given twice in any object of the answer.
class DuplicateKeyGuard {
public:
    // Keeps one set of keys per open object, innermost last, so the same key may appear in two
    // different objects. Returning true keeps every parsed value: the guard observes and does not
    // filter.
    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys_.emplace_back(); break;
            case Json::parse_event_t::object_end: keys_.pop_back(); break;
            case Json::parse_event_t::key:
                if (!keys_.back().insert(parsed.get<std::string>()).second) {
                    *duplicate_ = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    }
    explicit DuplicateKeyGuard(std::string* duplicate) : duplicate_(duplicate) {}

private:
    std::vector<std::set<std::string>> keys_;
    // Points outside the guard because the parser takes its callback by value, and a result kept
    // inside a copy would be lost to the caller.
    std::string* duplicate_;
};

std::expected<std::string, std::string> string_member(const Json& object, const char* name, const char* where) {
    auto it = object.find(name);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}` in {}", name, where));
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` in {} is not a string", name, where));
    return it->get<std::string>();
}

// The result points into the object given, so that object must outlive its use.
std::expected<const Json*, std::string> array_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_array()) return std::unexpected(fmt::format("field `{}` is not an array", name));
    return &*it;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Embeds the entities with at most `limit` requests in flight; records are taken in the order
// they finish, and the first failure stops the rest. The lanes share it by reference count: a
// conversion that is abandoned (the attempt's deadline) leaves lanes in flight that must not
// reach into its frame.
struct EmbeddingRun {
    std::vector<LLMKnowledgeEntity> proposals;
    std::string source_id;
    std::string user_id;
    GraphMapper mapper;
    // Held by reference, unlike the rest of the run, so the client must outlive any lane still in
    // flight.
    const platform::openai::Client& client;
    types::SystemSettings settings;
    // Index of the next proposal to take. Neither it nor the fields below are locked, so the lanes
    // must not run on two threads at once.
    std::size_t next = 0;
    std::vector<types::KnowledgeEntity> records;
    std::optional<AppError> failure;

    // The pointer is a parameter of the coroutine and so lives in its frame, keeping the run alive
    // until this lane ends. Starting work() directly would hold just a bare this.
    static asio::awaitable<void> lane(std::shared_ptr<EmbeddingRun> self) { co_await self->work(); }

    asio::awaitable<void> work() {
        while (!failure && next < proposals.size()) {
            // The index moves on before the first suspension, so no two lanes take the same
            // proposal. The reference stays valid because proposals is not resized during the run.
            const auto& proposal = proposals[next++];
            auto id = mapper.get_id(proposal.key);
            if (!id) {
                failure = std::move(id.error());
                break;
            }
            auto input = fmt::format("name: {}, description: {}, type: {}", proposal.name, proposal.description,
                                     proposal.entity_type);
            auto embedding = co_await common::utils::embedding::generate_embedding(client, input, settings);
            // Another lane may have failed while this one waited. Its error is kept and this
            // result is dropped.
            if (failure) break;
            if (!embedding) {
                failure = std::move(embedding.error());
                break;
            }
            types::KnowledgeEntity entity;
            entity.id = std::move(*id);
            entity.created_at = types::utc_now();
            entity.updated_at = entity.created_at;
            entity.source_id = source_id;
            entity.name = proposal.name;
            entity.description = proposal.description;
            entity.entity_type = types::knowledge_entity_type_from(proposal.entity_type);
            entity.embedding = std::move(*embedding);
            entity.user_id = user_id;
            records.push_back(std::move(entity));
        }
    }
};

}  // namespace

// Accepts 36 characters with dashes, 32 bare hex digits, the dashed form in braces (38) and the
// dashed form after "urn:uuid:" (45). Every accepted form comes out in lower case with dashes, so
// equal ids compare equal as strings.
std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing dash and a dash in the wrong place.
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        // Also catches a dash inside the 32-character form, which has had no check of its
        // characters so far.
        if (hex_value(digits[i]) < 0) return std::nullopt;
        // These count digits, not characters: dashes before digits 8, 12, 16 and 20 land at
        // positions 8, 13, 18 and 23 of the output.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
    }
    return out;
}

// A second call for the same key replaces its id, which is why create_mapper skips keys it has
// seen.
std::string GraphMapper::assign_id(const std::string& key) {
    auto id = types::new_uuid_v4();
    ids_[key] = id;
    return id;
}

Result<std::string> GraphMapper::get_id(const std::string& key) const {
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::unexpected(AppError::graph_mapper(fmt::format("Key '{}' not found in map.", key)));
    return it->second;
}

Result<std::string> GraphMapper::get_or_parse_id(const std::string& key) const {
    // The UUID reading comes first, so a key that happens to be a valid UUID is not looked up in
    // the map.
    if (auto uuid = parse_uuid(key)) return *uuid;
    auto it = ids_.find(key);
    if (it == ids_.end())
        return std::unexpected(
            AppError::graph_mapper(fmt::format("Key '{}' is not a valid UUID and was not found in the map.", key)));
    return it->second;
}

// Searches the values, not the keys, so the cost grows with the number of entities.
bool GraphMapper::holds_id(const std::string& id) const {
    for (const auto& [key, value] : ids_)
        if (value == id) return true;
    return false;
}

std::expected<LLMEnrichmentResult, std::string> LLMEnrichmentResult::read(std::string_view text) {
    std::string duplicate;
    // The final false turns off parse exceptions; broken JSON, or text after the value, gives a
    // discarded value instead.
    Json value = Json::parse(text, DuplicateKeyGuard(&duplicate), false);
    if (value.is_discarded()) return std::unexpected(std::string("the answer is not exactly one JSON value"));
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    if (!value.is_object()) return std::unexpected(std::string("the answer is not a JSON object"));
    // Both arrays must be present, though either may be empty. Fields beyond the expected ones are
    // ignored.
    auto entities = array_member(value, "knowledge_entities");
    if (!entities) return std::unexpected(std::move(entities.error()));
    auto relationships = array_member(value, "relationships");
    if (!relationships) return std::unexpected(std::move(relationships.error()));

    LLMEnrichmentResult out;
    for (const auto& item : **entities) {
        if (!item.is_object()) return std::unexpected(std::string("an entity is not an object"));
        LLMKnowledgeEntity entity;
        // Pairs each field name with the member it fills, so one missing or non-string field
        // refuses the whole answer.
        for (auto [field, member] : {std::pair{"key", &entity.key}, std::pair{"name", &entity.name},
                                     std::pair{"description", &entity.description},
                                     std::pair{"entity_type", &entity.entity_type}}) {
            auto text_value = string_member(item, field, "an entity");
            if (!text_value) return std::unexpected(std::move(text_value.error()));
            *member = std::move(*text_value);
        }
        out.knowledge_entities.push_back(std::move(entity));
    }
    for (const auto& item : **relationships) {
        if (!item.is_object()) return std::unexpected(std::string("a relationship is not an object"));
        LLMRelationship relationship;
        for (auto [field, member] : {std::pair{"type", &relationship.type}, std::pair{"source", &relationship.source},
                                     std::pair{"target", &relationship.target}}) {
            auto text_value = string_member(item, field, "a relationship");
            if (!text_value) return std::unexpected(std::move(text_value.error()));
            *member = std::move(*text_value);
        }
        out.relationships.push_back(std::move(relationship));
    }
    return out;
}

GraphMapper LLMEnrichmentResult::create_mapper() const {
    GraphMapper mapper;
    std::set<std::string> seen;
    for (const auto& entity : knowledge_entities)
        if (seen.insert(entity.key).second) mapper.assign_id(entity.key);
    return mapper;
}

Result<std::vector<types::KnowledgeRelationship>> LLMEnrichmentResult::build_relationships(
    const std::string& source_id, const std::string& user_id, const GraphMapper& mapper,
    const std::set<std::string>& known_ids) const {
    std::vector<types::KnowledgeRelationship> out;
    for (const auto& proposal : relationships) {
        // An end that is neither a UUID nor a mapped key fails the whole conversion, whereas a
        // well-formed but unknown UUID drops just its own relationship below.
        auto in = mapper.get_or_parse_id(proposal.source);
        if (!in) return std::unexpected(std::move(in.error()));
        auto out_id = mapper.get_or_parse_id(proposal.target);
        if (!out_id) return std::unexpected(std::move(out_id.error()));
        // An id the model wrote itself must be one it was shown: otherwise the edge could reach
        // another user's entity or none at all.
        bool known = true;
        for (const auto* end : {&*in, &*out_id})
            if (!mapper.holds_id(*end) && !known_ids.contains(*end)) known = false;
        if (!known) {
            platform::log::warn(kStagesTarget, "relationship to an unknown entity id dropped",
                                {{"source", proposal.source}, {"target", proposal.target},
                                 {"relationship_type", proposal.type}});
            continue;
        }
        // User id goes before source id here, the reverse of this method's own parameters; both
        // are strings, so a swap would still compile.
        out.push_back(types::KnowledgeRelationship::make(std::move(*in), std::move(*out_id), user_id, source_id,
                                                         proposal.type));
    }
    return out;
}

// The set, the client, the database and this object are used after suspensions, so the caller must
// keep them alive until the result arrives.
asio::awaitable<Result<GraphRecords>> LLMEnrichmentResult::to_database_entities(
    std::string source_id, std::string user_id, const std::set<std::string>& known_ids,
    const platform::openai::Client& client, const common::storage::db::SurrealDbClient& db,
    std::size_t concurrency) const {
    // One entity per key: the first proposal of a key stands for it.
    std::vector<LLMKnowledgeEntity> proposals;
    std::set<std::string> seen;
    for (const auto& entity : knowledge_entities)
        if (seen.insert(entity.key).second) proposals.push_back(entity);

    // The settings are read once for all the entities, not once per embedding.
    types::SystemSettings settings;
    // With no entities there is nothing to embed and no settings are read, but relationships
    // between already known ids are still built.
    if (!proposals.empty()) {
        auto current = co_await types::SystemSettings::get_current(db);
        if (!current) co_return std::unexpected(std::move(current.error()));
        settings = std::move(*current);
    }
    auto run = std::make_shared<EmbeddingRun>(
        EmbeddingRun{std::move(proposals), source_id, user_id, create_mapper(), client, std::move(settings)});
    // Asking for 8 with 3 proposals gives 3 lanes, asking for 0 with 5 gives 1, and no proposals
    // give none.
    auto lanes = std::min(std::max<std::size_t>(concurrency, 1), run->proposals.size());
    if (lanes > 0) {
        auto executor = co_await asio::this_coro::executor;
        // Never expires by itself: it serves as a signal, and the last lane to finish cancels it
        // to wake the waiter.
        auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        // Shared with the completion handlers, which may run after this frame is gone.
        auto running = std::make_shared<std::size_t>(lanes);
        for (std::size_t i = 0; i < lanes; ++i) {
            platform::async::spawn_child(executor, EmbeddingRun::lane(run), [done, running](std::exception_ptr) {
                if (--*running == 0) done->cancel();
            });
        }
        // Cancelling ends the wait with an error code, which would be thrown if it were not
        // redirected here. Checking the count first avoids waiting for a signal that has already
        // been given.
        boost::system::error_code ec;
        while (*running > 0) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // One failure discards the records already made, so the caller never gets a partial graph.
    if (run->failure) co_return std::unexpected(std::move(*run->failure));

    // Uses the run's own mapper, because a new one would assign different ids and the edges would
    // miss the records.
    auto edges = build_relationships(source_id, user_id, run->mapper, known_ids);
    if (!edges) co_return std::unexpected(std::move(edges.error()));
    co_return GraphRecords{std::move(run->records), std::move(*edges)};
}

nlohmann::ordered_json analysis_json_schema() {
    using OJson = nlohmann::ordered_json;
    // Builds an array schema whose items are objects of string fields, all of them required and no
    // others allowed.
    auto object_of = [](std::initializer_list<const char*> names) {
        OJson properties = OJson::object();
        OJson required = OJson::array();
        for (const char* name : names) {
            properties[name] = OJson{{"type", "string"}};
            required.push_back(name);
        }
        OJson items;
        items["type"] = "object";
        items["properties"] = std::move(properties);
        items["required"] = std::move(required);
        items["additionalProperties"] = false;
        OJson array;
        array["type"] = "array";
        array["items"] = std::move(items);
        return array;
    };
    OJson schema;
    schema["type"] = "object";
    // These names must match the fields that read looks up, since it refuses an item lacking one
    // of them.
    schema["properties"]["knowledge_entities"] = object_of({"key", "name", "description", "entity_type"});
    schema["properties"]["relationships"] = object_of({"type", "source", "target"});
    schema["required"] = OJson::array({"knowledge_entities", "relationships"});
    schema["additionalProperties"] = false;
    return schema;
}

}  // namespace ingestion_pipeline::pipeline
