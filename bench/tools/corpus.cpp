#include "tools/corpus.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace bench {

namespace asio = boost::asio;
namespace surreal = platform::surreal;
namespace types = common::storage::types;
using common::storage::db::SurrealDbClient;

namespace {

const char* const kWords[] = {"garden", "tomato", "river", "budget", "invoice", "travel", "piano", "recipe", "soil",
                              "harvest", "meeting", "project", "sprint", "design", "castle", "forest", "engine",
                              "battery", "novel", "poem", "coffee", "mountain", "winter", "market", "school"};

template <class T>
surreal::Value row_of(const T& record) {
    auto row = types::to_stored(record);
    row.as_object()->set("id", surreal::RecordId(std::string(T::table_name), surreal::Value(record.id)));
    return row;
}

asio::awaitable<void> insert_batch(const SurrealDbClient& db, std::string text, surreal::Array rows) {
    surreal::Object params{{"rows", std::move(rows)}};
    auto answer = co_await db.query(std::move(text), std::move(params));
    if (auto ok = types::expect_all_ok(answer); !ok) throw std::runtime_error("seeding failed: " + ok.error().display());
}

}  // namespace

std::string words(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % std::size(kWords)];
    }
    return out;
}

std::vector<float> unit_vector(std::mt19937& rng, std::size_t dims) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dims);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// One user's contents, chunks, entities and edges; returns the rows written.
asio::awaitable<std::size_t> seed_user(const SurrealDbClient& db, const Corpus& corpus, const std::string& user,
                                       std::mt19937& rng) {
    constexpr std::size_t kBatch = 250;
    std::size_t written = 0;
    const std::size_t contents = corpus.chunks / 10;
    std::vector<types::KnowledgeEntity> entities;
    surreal::Array chunk_rows;
    for (std::size_t c = 0; c < contents; ++c) {
        auto source = types::new_uuid_v4();
        for (int k = 0; k < 10; ++k) {
            auto chunk = types::TextChunk::make(source, words(rng, 60), unit_vector(rng, corpus.dims), user);
            chunk_rows.push_back(row_of(chunk));
            if (chunk_rows.size() == kBatch) {
                written += chunk_rows.size();
                co_await insert_batch(db, "INSERT INTO text_chunk $rows RETURN NONE;", std::move(chunk_rows));
                chunk_rows = {};
            }
        }
        const int count = 5 + static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k)
            entities.push_back(types::KnowledgeEntity::make(source, words(rng, 2), words(rng, 12),
                                                            types::KnowledgeEntityType::Idea, std::nullopt,
                                                            unit_vector(rng, corpus.dims), user));
    }
    if (!chunk_rows.empty()) {
        written += chunk_rows.size();
        co_await insert_batch(db, "INSERT INTO text_chunk $rows RETURN NONE;", std::move(chunk_rows));
    }
    for (std::size_t i = 0; i < entities.size(); i += kBatch) {
        surreal::Array rows;
        for (std::size_t j = i; j < std::min(entities.size(), i + kBatch); ++j) rows.push_back(row_of(entities[j]));
        written += rows.size();
        co_await insert_batch(db, "INSERT INTO knowledge_entity $rows RETURN NONE;", std::move(rows));
    }
    // Graph degree 2-20: each entity starts half its degree in edges, the other half ends on it.
    surreal::Array edges;
    auto flush = [&]() -> asio::awaitable<void> {
        written += edges.size();
        co_await insert_batch(db, "INSERT RELATION INTO relates_to $rows RETURN NONE;", std::move(edges));
        edges = {};
    };
    for (const auto& from : entities) {
        const int degree = 2 + static_cast<int>(rng() % 19);
        for (int k = 0; k < degree / 2; ++k) {
            const auto& to = entities[rng() % entities.size()];
            surreal::Object edge;
            edge.append("id", surreal::RecordId("relates_to", surreal::Value(types::new_uuid_v4())));
            edge.append("in", surreal::RecordId("knowledge_entity", surreal::Value(from.id)));
            edge.append("out", surreal::RecordId("knowledge_entity", surreal::Value(to.id)));
            edge.append("metadata", surreal::Object{{"user_id", user}, {"source_id", from.source_id},
                                                    {"relationship_type", "related"}});
            edges.push_back(std::move(edge));
            if (edges.size() == kBatch) co_await flush();
        }
    }
    if (!edges.empty()) co_await flush();
    co_return written;
}

}  // namespace bench
