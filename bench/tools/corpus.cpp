/*
 * Fills a database with made-up rows and takes its search indexes away and back around the load.
 * The calls go in order: defer_search_indexes reads and removes the definitions while the tables
 * are empty, seed_user writes the rows, and build_deferred_indexes replays the definitions and
 * polls until they are built. Random choices come from the caller's generator, except for topics,
 * which follow from the user and content number alone. A failed statement leaves the coroutine as
 * a std::runtime_error.
 */
#include "tools/corpus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "platform/surreal/json.hpp"

namespace bench {

namespace asio = boost::asio;
namespace surreal = platform::surreal;
namespace types = common::storage::types;
using common::storage::db::SurrealDbClient;

namespace {

// Each draw is one of 25 words, so a given word is missing from a chunk's 57 draws with a chance
// of (24/25)^57, about 10%: a query of one word matches about nine chunks in ten.
const char* const kWords[] = {"garden", "tomato", "river", "budget", "invoice", "travel", "piano", "recipe", "soil",
                              "harvest", "meeting", "project", "sprint", "design", "castle", "forest", "engine",
                              "battery", "novel", "poem", "coffee", "mountain", "winter", "market", "school"};

template <class T>
surreal::Value row_of(const T& record) {
    auto row = types::to_stored(record);
    // The id goes in as a record id of the type's own table, the form in which the edges name
    // their ends.
    row.as_object()->set("id", surreal::RecordId(std::string(T::table_name), surreal::Value(record.id)));
    return row;
}

// `text` must take its rows from $rows: they are bound, so the statement is the same for any batch
// size.
asio::awaitable<void> insert_batch(const SurrealDbClient& db, std::string text, surreal::Array rows) {
    surreal::Object params{{"rows", std::move(rows)}};
    auto answer = co_await db.query(std::move(text), std::move(params));
    if (auto ok = types::expect_all_ok(answer); !ok) throw std::runtime_error("seeding failed: " + ok.error().display());
}

void expect_all(const types::QueryAnswer& answer, std::string_view what) {
    if (auto ok = types::expect_all_ok(answer); !ok)
        throw std::runtime_error(std::string(what) + ": " + ok.error().display());
}

// Names pasted into a statement come from the database's own definitions; still, only plain ones.
bool plain_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

asio::awaitable<std::vector<DeferredIndex>> defer_search_indexes(const SurrealDbClient& db) {
    std::vector<DeferredIndex> deferred;
    for (std::string_view table : {types::TextChunk::table_name, types::KnowledgeEntity::table_name}) {
        auto info = co_await db.query(fmt::format("INFO FOR TABLE {};", table));
        auto value = types::statement_value(info, 0);
        if (!value) throw std::runtime_error("reading the indexes: " + value.error().display());
        const auto* indexes = (**value)["indexes"].as_object();
        if (!indexes) throw std::runtime_error(fmt::format("no indexes listed for {}", table));
        for (const auto& [name, definition] : *indexes) {
            const auto* text = definition.as_text();
            // Names can't be bound as parameters and are pasted into the statements below, so an
            // index with any other name stays in place.
            if (!text || !plain_name(name)) continue;
            // Picks the definitions with a vector or full-text keyword; a plain or unique index
            // has neither and stays.
            if (text->find(" HNSW ") == std::string::npos && text->find(" SEARCH ") == std::string::npos) continue;
            deferred.push_back({std::string(table), name, *text});
        }
    }
    for (const auto& index : deferred) {
        // Without a GROUP clause count() gives a row per record, so an empty array means an empty
        // table, and LIMIT 1 keeps the answer to one row on a full one.
        auto count = co_await db.query(fmt::format("SELECT count() FROM {} LIMIT 1;", index.table));
        auto rows = types::statement_value(count, 0);
        if (!rows || !(*rows)->as_array() || !(*rows)->as_array()->empty())
            throw std::runtime_error(fmt::format("{} is not empty: its indexes stay as they are", index.table));
        expect_all(co_await db.query(fmt::format("REMOVE INDEX {} ON {};", index.name, index.table)),
                   "removing " + index.name);
    }
    co_return deferred;
}

asio::awaitable<void> build_deferred_indexes(const SurrealDbClient& db, const std::vector<DeferredIndex>& indexes) {
    for (const auto& index : indexes) {
        auto definition = index.definition;
        // A definition may already end in the keyword, which must not appear twice. With it the
        // statement returns before the index is built, so the builds overlap and the loop below
        // does the waiting.
        if (!definition.ends_with(" CONCURRENTLY")) definition += " CONCURRENTLY";
        expect_all(co_await db.query(definition + ";"), "defining " + index.name);
    }
    auto executor = co_await asio::this_coro::executor;
    // Pointers into the caller's vector, which must stay alive and unchanged until the coroutine
    // ends. An empty list returns without a pause.
    std::vector<const DeferredIndex*> waiting;
    for (const auto& index : indexes) waiting.push_back(&index);
    while (!waiting.empty()) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(500));
        co_await pause.async_wait(asio::use_awaitable);
        for (auto at = waiting.begin(); at != waiting.end();) {
            auto info = co_await db.query(fmt::format("INFO FOR INDEX {} ON {};", (*at)->name, (*at)->table));
            auto value = types::statement_value(info, 0);
            if (!value) throw std::runtime_error("reading the build of " + (*at)->name + ": " + value.error().display());
            const auto& building = (**value)["building"];
            const auto* status = building["status"].as_text();
            if (status && *status == "ready") {
                at = waiting.erase(at);
                continue;
            }
            // A missing status counts as a failure; any status but ready and error means still
            // building. One failed build ends the waiting for the others too.
            if (!status || *status == "error")
                throw std::runtime_error("building " + (*at)->name + " failed: " + surreal::to_json(building).dump());
            ++at;
        }
    }
}

std::string words(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % std::size(kWords)];
    }
    return out;
}

std::string topic_of(const std::string& user, std::size_t content) {
    // Made-up words of three syllables: 8,000 of them, so a topic word is in few contents.
    static const char* const kSyllables[] = {"ka", "lo", "mi", "nu", "pe", "ri", "sa", "to", "vu", "ze",
                                             "bo", "du", "fi", "ga", "hu", "je", "ko", "ly", "mo", "ne"};
    // A query can ask for a topic again after seeding, as no state is kept. std::hash promises
    // equal values only within one run of the program, so the asking belongs in the process that
    // seeded.
    std::seed_seq seed{static_cast<unsigned>(std::hash<std::string>{}(user)), static_cast<unsigned>(content)};
    std::mt19937 rng(seed);
    std::string out;
    for (int i = 0; i < 3; ++i) {
        if (i) out += ' ';
        for (int k = 0; k < 3; ++k) out += kSyllables[rng() % std::size(kSyllables)];
    }
    return out;
}

// Normal draws scaled to length 1 favour no direction. `norm` is the squared length: (3, 4) gives
// 25 and becomes (0.6, 0.8). Zero dims give an empty vector.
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
    // Rounds down: 1,005 chunks give 100 contents and 1,000 chunks, and fewer than 10 give no rows
    // at all.
    const std::size_t contents = corpus.chunks / 10;
    std::vector<types::KnowledgeEntity> entities;
    surreal::Array chunk_rows;
    for (std::size_t c = 0; c < contents; ++c) {
        auto source = types::new_uuid_v4();
        const auto topic = topic_of(user, c);
        for (int k = 0; k < 10; ++k) {
            auto chunk = types::TextChunk::make(source, words(rng, 57) + ' ' + topic, unit_vector(rng, corpus.dims), user);
            chunk_rows.push_back(row_of(chunk));
            if (chunk_rows.size() == kBatch) {
                // Counted before the move, after which the array's size can't be relied on; the
                // reset below makes it empty for the next batch. A full batch holds the chunks of
                // 25 contents.
                written += chunk_rows.size();
                co_await insert_batch(db, "INSERT INTO text_chunk $rows RETURN NONE;", std::move(chunk_rows));
                chunk_rows = {};
            }
        }
        // rng() % 6 is 0 to 5, so 5 to 10 entities. They stay in memory because the edges need
        // their ids.
        const int count = 5 + static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k)
            entities.push_back(types::KnowledgeEntity::make(source, words(rng, 2), words(rng, 9) + ' ' + topic,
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
    // The captures live in `flush` itself, which outlasts each call because the call is awaited on
    // the spot.
    auto flush = [&]() -> asio::awaitable<void> {
        written += edges.size();
        co_await insert_batch(db, "INSERT RELATION INTO relates_to $rows RETURN NONE;", std::move(edges));
        edges = {};
    };
    for (const auto& from : entities) {
        const int degree = 2 + static_cast<int>(rng() % 19);
        // A degree of 7 starts 7 / 2 = 3 edges. Each ends on a random entity, so on average an
        // entity receives as many as it starts.
        for (int k = 0; k < degree / 2; ++k) {
            // The draw may give `from` itself or a pair drawn before; each edge has its own id, so
            // repeats are separate rows.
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
