// Per-user questions on the real engine: categories, entity types and the dashboard's counters.

#include <gtest/gtest.h>

#include "common/storage/types/user.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using namespace std::chrono_literals;
using surreal::Object;

class UserStatistics : public ::testing::database::DatabaseTest {
protected:
    // Without the schema, a row needs only the fields the counts and groupings read.
    bool migrated() const override { return false; }

    // Only the table is named, so the database makes up the record id and equal rows can be added
    // repeatedly. Fields in extra follow the two fixed ones.
    void add(std::string_view table, std::string user_id, Timestamp created_at, Object extra = {}) {
        Object content{{"user_id", std::move(user_id)}, {"created_at", serialize_datetime(created_at)}};
        for (const auto& [key, value] : extra) content.append(key, value);
        Object params{{"table", std::string(table)}, {"content", std::move(content)}};
        auto answer = run(db().query("CREATE type::table($table) CONTENT $content", std::move(params)));
        ASSERT_TRUE(expect_ok(answer, 0)) << expect_ok(answer, 0).error().display();
    }
};

TEST_F(UserStatistics, user_with_nothing_gets_eight_zeros) {
    auto stats = run(User::get_dashboard_stats("u1", db()));
    ASSERT_TRUE(stats) << stats.error().display();
    // A default DashboardStats has all counters at zero; a user without rows gets that, not an
    // error.
    EXPECT_EQ(*stats, DashboardStats{});
}

TEST_F(UserStatistics, counts_each_table_and_its_week_for_the_user_only) {
    auto now = utc_now();
    add("text_content", "u1", now - 1h);
    // Eight days old, so it counts in the total of 2 but not in the week's 1.
    add("text_content", "u1", now - 8 * 24h);
    add("text_content", "u2", now);
    add("knowledge_entity", "u1", now);
    add("knowledge_entity", "u1", now);
    add("knowledge_entity", "u1", now - 30 * 24h);
    add("conversation", "u1", now - 2 * 24h);
    // Ages of 0, 3, 6 and 9 days: four chunks in total, three within the week.
    for (int i = 0; i < 4; ++i) add("text_chunk", "u1", now - i * 3 * 24h);
    auto stats = run(User::get_dashboard_stats("u1", db()));
    ASSERT_TRUE(stats) << stats.error().display();
    // The numbers come in pairs, total then week, for contents, entities, conversations and
    // chunks.
    EXPECT_EQ(*stats, (DashboardStats{2, 1, 3, 2, 1, 1, 4, 3}));
}

TEST_F(UserStatistics, week_window_includes_its_exact_start) {
    // The window starts exactly 604800 s before `since` is taken; count_since sees it inclusive.
    auto since = utc_now() - 604800s;
    add("conversation", "u1", since);
    add("conversation", "u1", since - 1ms);
    EXPECT_EQ(run(User::count_since(db(), "conversation", "u1", since)).value(), 1);
    EXPECT_EQ(run(User::count_total(db(), "conversation", "u1")).value(), 2);
}

TEST_F(UserStatistics, rows_on_either_side_of_the_weeks_edge_count_once_in_the_total) {
    // The window starts when the statistics are asked for, a little after `edge`.
    auto edge = utc_now() - 604800s;
    for (std::string_view table : {"text_content", "knowledge_entity", "conversation", "text_chunk"}) {
        // The 30 seconds allow for the time the test itself takes. A row placed right at the edge
        // would have slipped out of the window by the time the statistics are read.
        add(table, "u1", edge + 30s);
        add(table, "u1", edge - 1s);
        add(table, "u1", edge - 400 * 24h);
        // The week has no upper end: this future row counts in it, and together with the row at
        // edge + 30s gives the 2 in each pair below.
        add(table, "u1", utc_now() + 1h);  // a clock set ahead
        add(table, "u2", edge + 30s);
    }
    auto stats = run(User::get_dashboard_stats("u1", db()));
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(*stats, (DashboardStats{4, 2, 4, 2, 4, 2, 4, 2}));
}

TEST_F(UserStatistics, categories_are_distinct_and_only_the_users) {
    EXPECT_TRUE(run(User::get_user_categories("u1", db())).value().empty());
    add("text_content", "u1", utc_now(), Object{{"category", "Work"}});
    add("text_content", "u1", utc_now(), Object{{"category", "Work"}});
    add("text_content", "u1", utc_now(), Object{{"category", "Home"}});
    add("text_content", "u2", utc_now(), Object{{"category", "Secret"}});
    auto categories = run(User::get_user_categories("u1", db()));
    ASSERT_TRUE(categories) << categories.error().display();
    // The query's order isn't part of the test, so the result is sorted before comparing.
    std::sort(categories->begin(), categories->end());
    EXPECT_EQ(*categories, (std::vector<std::string>{"Home", "Work"}));
}

TEST_F(UserStatistics, entity_types_are_read_leniently_and_not_deduplicated) {
    // Four rows give four entries: "Idea" and "idea" both read as Idea, and "Concept", which is no
    // known type, reads as Document.
    for (const char* type : {"Idea", "idea", "Project", "Concept"})
        add("knowledge_entity", "u1", utc_now(), Object{{"entity_type", type}});
    add("knowledge_entity", "u2", utc_now(), Object{{"entity_type", "Page"}});
    auto types = run(User::get_entity_types("u1", db()));
    ASSERT_TRUE(types) << types.error().display();
    std::sort(types->begin(), types->end());
    EXPECT_EQ(*types, (std::vector<std::string>{"Document", "Idea", "Idea", "Project"}));
}

}  // namespace
}  // namespace common::storage::types
