#pragma once
// Retrieval tests on the real engine: a migrated fresh database per test and records written in
// bound batches, with vectors placed at known distances from a query vector.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/storage/db.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "testing/database.hpp"

namespace composite_retrieval::testing {

namespace types = common::storage::types;
namespace surreal = platform::surreal;

inline constexpr std::size_t kDimensions = 1536;

// A stage without a result, as something `run` can wait for.
inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

// The query vector: the first axis.
inline std::vector<float> query_vector() {
    std::vector<float> v(kDimensions, 0.0f);
    v[0] = 1.0f;
    return v;
}

// A vector at Euclidean distance `distance` from the query vector (moved along the second axis,
// and along `axis` to keep vectors apart).
inline std::vector<float> at_distance(float distance, std::size_t axis = 1) {
    auto v = query_vector();
    v[axis] = distance;
    return v;
}

class EngineTest : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    types::KnowledgeEntity entity(std::string name, std::string user, std::string source,
                                  std::vector<float> embedding = at_distance(0.5f), std::string description = "") {
        return types::KnowledgeEntity::make(std::move(source), std::move(name), std::move(description),
                                            types::KnowledgeEntityType::Idea, std::nullopt, std::move(embedding),
                                            std::move(user));
    }
    types::TextChunk chunk(std::string text, std::string user, std::string source,
                           std::vector<float> embedding = at_distance(0.5f)) {
        return types::TextChunk::make(std::move(source), std::move(text), std::move(embedding), std::move(user));
    }

    // Writes the records in one bound INSERT.
    template <class T>
    void insert(const std::vector<T>& records) {
        if (records.empty()) return;
        surreal::Array rows;
        for (const auto& r : records) {
            auto row = types::to_stored(r);
            row.as_object()->set("id", surreal::RecordId(std::string(T::table_name), surreal::Value(r.id)));
            rows.push_back(std::move(row));
        }
        surreal::Object params{{"rows", std::move(rows)}};
        std::string text = "INSERT INTO " + std::string(T::table_name) + " $rows RETURN NONE;";
        auto answer = run(db().query(std::move(text), std::move(params)));
        auto ok = types::expect_ok(answer, 0);
        ASSERT_TRUE(ok) << ok.error().debug();
    }

    void relate(const types::KnowledgeEntity& from, const types::KnowledgeEntity& to, std::string user,
                std::string type = "related") {
        auto edge = types::KnowledgeRelationship::make(from.id, to.id, std::move(user), from.source_id, std::move(type));
        auto stored = run(types::KnowledgeRelationship::store_relationship(db(), edge));
        ASSERT_TRUE(stored) << stored.error().debug();
    }

    // An edge written as it is, whoever owns its ends.
    void relate_unchecked(const types::KnowledgeEntity& from, const types::KnowledgeEntity& to, std::string user) {
        surreal::Object params{{"from", from.id}, {"to", to.id}, {"user", std::move(user)}, {"source", from.source_id}};
        auto answer = run(db().query(
            "RELATE (type::thing('knowledge_entity', $from))->relates_to->(type::thing('knowledge_entity', $to)) "
            "SET metadata = {user_id: $user, source_id: $source, relationship_type: 'x'};",
            std::move(params)));
        auto ok = types::expect_ok(answer, 0);
        ASSERT_TRUE(ok) << ok.error().debug();
    }

    void remove(std::string_view table, const std::string& id) {
        surreal::Object params{{"table", std::string(table)}, {"id", id}};
        auto answer = run(db().query("DELETE type::thing($table, $id);", std::move(params)));
        ASSERT_TRUE(types::expect_ok(answer, 0));
    }
};

}  // namespace composite_retrieval::testing
