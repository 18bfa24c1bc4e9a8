// The full-text searches of contents and entities on the real engine while other users hold many
// rows on the same words: the user's hits stay the same rows in the same order with the same
// highlights, never another user's, and their scores are those of the plain query.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_content.hpp"
#include "storage/types/content_engine.hpp"

namespace common::storage::types {
namespace {

using engine::vector_of;

constexpr std::int64_t kLimit = 12;  // cuts inside a run of equal scores

// Thirty rows per user of a few match strengths, each shared by several rows; every other user's
// rows are the same texts. Alone, the user's matches are no more than the user's rows (an entity
// matches by its name, its description or both); beside the others, they are many more.
std::string text_of(int i) {
    std::string text = "lantern";
    for (int k = 0; k < i % 3; ++k) text += " lantern";
    return text + " meadow river stone";
}

// The user's hits as the plain query gives them: one statement over the owner and the match,
// best first, equal scores by id.
struct Reference {
    std::string_view table, filter, score;
};
constexpr Reference kContents{"text_content",
                              "(text @0@ $terms OR category @1@ $terms OR context @2@ $terms OR file_info.file_name "
                              "@3@ $terms OR url_info.url @4@ $terms OR url_info.title @5@ $terms)",
                              "search::score(0) + search::score(1) + search::score(2) + search::score(3) + "
                              "search::score(4) + search::score(5)"};
constexpr Reference kEntities{"knowledge_entity", "(name @0@ $terms OR description @1@ $terms)",
                              "IF search::score(0) != NONE THEN search::score(0) ELSE 0 END + "
                              "IF search::score(1) != NONE THEN search::score(1) ELSE 0 END"};

class SearchBesideOthers : public engine::MigratedDatabase {
protected:
    template <class T>
    void insert(const std::vector<T>& records) {
        surreal::Array rows;
        for (const auto& r : records) {
            auto row = to_stored(r);
            row.as_object()->set("id", surreal::RecordId(std::string(T::table_name), surreal::Value(r.id)));
            rows.push_back(std::move(row));
        }
        surreal::Object params{{"rows", std::move(rows)}};
        auto answer = run(db().query(fmt::format("INSERT INTO {} $rows RETURN NONE;", T::table_name), std::move(params)));
        ASSERT_TRUE(expect_ok(answer, 0)) << expect_ok(answer, 0).error().debug();
    }

    void seed(const std::string& user) {
        std::vector<TextContent> contents;
        std::vector<KnowledgeEntity> entities;
        for (int i = 0; i < 30; ++i) {
            contents.push_back(TextContent::make(text_of(i), std::nullopt, "Notes", std::nullopt, std::nullopt, user));
            entities.push_back(KnowledgeEntity::make("s", i % 4 == 0 ? "Lantern" : "Meadow",
                                                     i % 4 == 1 ? "meadow river stone" : text_of(i),
                                                     KnowledgeEntityType::Idea, std::nullopt, vector_of(0.5f), user));
        }
        insert(contents);
        insert(entities);
    }

    std::vector<std::pair<std::string, float>> reference(const Reference& query) {
        surreal::Object params{{"terms", "lantern"}, {"user_id", "u1"}, {"limit", kLimit}};
        auto answer = run(db().query(fmt::format("SELECT id, ({}) AS score FROM {} WHERE {} AND user_id = $user_id "
                                                 "ORDER BY score DESC, id LIMIT $limit;",
                                                 query.score, query.table, query.filter),
                                     std::move(params)));
        std::vector<std::pair<std::string, float>> rows;
        auto list = statement_value(answer, 0);
        EXPECT_TRUE(list && (*list)->as_array()) << (list ? "not a list" : list.error().debug());
        if (!list || !(*list)->as_array()) return rows;
        for (const auto& row : *(*list)->as_array())
            rows.emplace_back(surreal::raw_key(*row["id"].as_record_id()->key), float(row["score"].as_double().value_or(0)));
        return rows;
    }
};

template <class Hit>
std::vector<std::pair<std::string, float>> scores_of(const std::vector<Hit>& hits) {
    std::vector<std::pair<std::string, float>> rows;
    for (const auto& hit : hits) rows.emplace_back(hit.id, hit.score);
    return rows;
}

// What must not change with other users' rows: the rows, their order and what shows of them.
std::vector<std::string> shown(const std::vector<TextContentSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.id + " " + hit.user_id + " " + hit.highlighted_text.value_or("-"));
    return out;
}
std::vector<std::string> shown(const std::vector<KnowledgeEntitySearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits)
        out.push_back(hit.id + " " + hit.user_id + " " + hit.highlighted_name.value_or("-") + " " +
                      hit.highlighted_description.value_or("-"));
    return out;
}

TEST_F(SearchBesideOthers, the_users_hits_are_the_same_beside_many_other_users_rows_on_the_same_words) {
    seed("u1");
    auto contents_alone = run(TextContent::search(db(), "lantern", "u1", kLimit));
    auto entities_alone = run(KnowledgeEntity::search(db(), "lantern", "u1", kLimit));
    ASSERT_TRUE(contents_alone) << contents_alone.error().debug();
    ASSERT_TRUE(entities_alone) << entities_alone.error().debug();
    ASSERT_EQ(contents_alone->size(), std::size_t(kLimit));
    ASSERT_EQ(entities_alone->size(), std::size_t(kLimit));
    EXPECT_EQ(scores_of(*contents_alone), reference(kContents)) << "the user alone";
    EXPECT_EQ(scores_of(*entities_alone), reference(kEntities)) << "the user alone";

    // Nine times the user's rows: every user's matches now outnumber the user's rows.
    for (int other = 2; other <= 10; ++other) seed(fmt::format("u{}", other));
    auto contents = run(TextContent::search(db(), "lantern", "u1", kLimit));
    auto entities = run(KnowledgeEntity::search(db(), "lantern", "u1", kLimit));
    ASSERT_TRUE(contents) << contents.error().debug();
    ASSERT_TRUE(entities) << entities.error().debug();
    EXPECT_EQ(shown(*contents), shown(*contents_alone));
    EXPECT_EQ(shown(*entities), shown(*entities_alone));
    EXPECT_EQ(scores_of(*contents), reference(kContents)) << "beside the other users";
    EXPECT_EQ(scores_of(*entities), reference(kEntities)) << "beside the other users";
}

}  // namespace
}  // namespace common::storage::types
