#pragma once
// Shared pieces of the content and knowledge query tests on the real engine: a migrated fresh
// database per test, raw statements, and the vectors the schema's indexes accept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/storage/db.hpp"
#include "common/storage/types/query_answer.hpp"
#include "testing/database.hpp"

namespace common::storage::types::engine {

// The dimension of the schema's vector indexes.
inline constexpr std::size_t kIndexDimensions = 1536;

inline std::vector<float> vector_of(float value, std::size_t size = kIndexDimensions) {
    return std::vector<float>(size, value);
}

class MigratedDatabase : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    template <class T>
    std::vector<T> select(std::string text, surreal::Object params = {}) {
        auto answer = run(db().query(std::move(text), std::move(params)));
        auto rows = take_all<T>(answer, 0);
        EXPECT_TRUE(rows) << rows.error().debug();
        return rows ? std::move(*rows) : std::vector<T>{};
    }

    template <StoredObject T>
    void store(const T& record) {
        auto stored = run(db().store_item(record));
        ASSERT_TRUE(stored) << stored.error().debug();
    }

    template <StoredObject T>
    std::optional<T> load(const std::string& id) {
        auto loaded = run(db().template get_item<T>(id));
        EXPECT_TRUE(loaded) << loaded.error().debug();
        return loaded ? std::move(*loaded) : std::nullopt;
    }

    // The DIMENSION of a vector index, read from the table's definition.
    std::string index_definition(const std::string& table, const std::string& index) {
        auto answer = run(db().query("INFO FOR TABLE " + table + ";"));
        auto info = statement_value(answer, 0);
        EXPECT_TRUE(info) << info.error().debug();
        if (!info) return {};
        const auto* indexes = (*info)->as_object()->find("indexes");
        const auto* definition = indexes ? indexes->as_object()->find(index) : nullptr;
        return definition && definition->as_text() ? *definition->as_text() : std::string("(none)");
    }
};

}  // namespace common::storage::types::engine
