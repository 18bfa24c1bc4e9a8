// The dashboard's reads on the migrated engine, pinned on one fixture: a user's rows stored out of
// time order, inside and outside the week, beside another user's newer rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "content_engine.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/user.hpp"

namespace common::storage::types {
namespace {

using engine::vector_of;
using namespace std::chrono_literals;

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.id);
    return ids;
}

class DashboardReads : public engine::MigratedDatabase {
protected:
    template <class T>
    T aged(T record, std::chrono::nanoseconds age) {
        record.created_at -= age;
        store(record);
        return record;
    }

    TextContent content(const std::string& user, std::chrono::nanoseconds age) {
        return aged(TextContent::make("text", "context", "c", std::nullopt, std::nullopt, user), age);
    }

    IngestionTask task(const std::string& user, TaskState state, std::uint32_t attempts, std::chrono::seconds due_in,
                       std::chrono::seconds age) {
        auto t = IngestionTask::make(IngestionPayload{IngestionPayload::Text{"notes", "", "c", user}}, user);
        t.state = state;
        t.attempts = attempts;
        t.scheduled_at += due_in;
        return aged(std::move(t), age);
    }
};

TEST_F(DashboardReads, figures_and_lists_are_the_users_own_and_the_weeks) {
    // 40 contents of u1 stored in a shuffled order of age (37 is prime to 40, so every age once);
    // ages in hours, so those under 168 fall in the week.
    std::vector<TextContent> mine;
    for (int i = 0; i < 40; ++i) mine.push_back(content("u1", (i * 37 % 40) * 7h));
    for (int i = 0; i < 10; ++i) content("u2", -1h * (i + 1));  // newer than all of u1's
    for (int i = 0; i < 4; ++i) {
        auto chunk = TextChunk::make(mine[i].id, "chunk", vector_of(0.1f * (i + 1)), "u1");
        aged(chunk, i * 3 * 24h);  // 0, 3, 6 days old in the week; 9 outside
        aged(TextChunk::make("theirs", "chunk", vector_of(0.5f), "u2"), 0h);
    }
    aged(KnowledgeEntity::make("s", "n", "d", KnowledgeEntityType::Idea, std::nullopt, vector_of(0.2f), "u1"), 8 * 24h);
    aged(KnowledgeEntity::make("s", "n", "d", KnowledgeEntityType::Idea, std::nullopt, vector_of(0.2f), "u2"), 0h);
    aged(Conversation::make("u1", "talk"), 1h);
    aged(Conversation::make("u2", "talk"), 1h);

    auto soon_old = task("u1", TaskState::Failed, 1, 10s, 50s);
    auto soon_new = task("u1", TaskState::Pending, 0, 10s, 40s);
    soon_new.scheduled_at = soon_old.scheduled_at;
    auto moved = run(db().query("UPDATE type::thing('ingestion_task', $id) SET scheduled_at = $at;",
                                {{"id", soon_new.id}, {"at", serialize_datetime(soon_new.scheduled_at)}}));
    ASSERT_TRUE(expect_ok(moved, 0));
    auto later = task("u1", TaskState::Processing, 1, 60s, 10s);
    auto first = task("u1", TaskState::Reserved, 1, -30s, 0s);
    task("u1", TaskState::Failed, 3, 0s, 0s);  // no attempts left
    task("u1", TaskState::Succeeded, 1, -60s, 0s);
    for (auto state : {TaskState::Pending, TaskState::Failed}) task("u2", state, 1, -90s, 0s);

    // The five newest of u1, newest first, read whole.
    auto by_age = mine;
    std::ranges::sort(by_age, [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    auto latest = run(User::get_latest_text_contents("u1", db()));
    ASSERT_TRUE(latest) << latest.error().debug();
    EXPECT_EQ(*latest, std::vector<TextContent>(by_age.begin(), by_age.begin() + 5));

    // Ages 0..273 h in steps of 7: 24 of them under 168 h.
    auto stats = run(User::get_dashboard_stats("u1", db()));
    ASSERT_TRUE(stats) << stats.error().debug();
    EXPECT_EQ(*stats, (DashboardStats{40, 24, 1, 0, 1, 1, 4, 3}));

    auto tasks = run(User::get_unfinished_ingestion_tasks("u1", db()));
    ASSERT_TRUE(tasks) << tasks.error().debug();
    EXPECT_EQ(ids_of(*tasks), (std::vector<std::string>{first.id, soon_new.id, soon_old.id, later.id}));
    EXPECT_EQ(tasks->front(), first);

    // A user with fewer contents than the rows the read skips to, and one with none.
    auto few = content("u3", 0h);
    EXPECT_EQ(run(User::get_latest_text_contents("u3", db())).value(), std::vector<TextContent>{few});
    EXPECT_TRUE(run(User::get_latest_text_contents("u4", db())).value().empty());
}

TEST_F(DashboardReads, latest_contents_follow_deletions_and_additions) {
    std::vector<TextContent> mine;
    for (int i = 0; i < 30; ++i) mine.push_back(content("u1", i * 1min));
    // The newest ones deleted: the next ones by age take their places.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(db().delete_item<TextContent>(mine[i].id)));
    auto latest = run(User::get_latest_text_contents("u1", db())).value();
    EXPECT_EQ(ids_of(latest), (std::vector<std::string>{mine[3].id, mine[4].id, mine[5].id, mine[6].id, mine[7].id}));
    // One stored with an old date comes nowhere near the top; a new one leads it.
    content("u1", 48h);
    auto fresh = content("u1", -1s);
    latest = run(User::get_latest_text_contents("u1", db())).value();
    EXPECT_EQ(ids_of(latest), (std::vector<std::string>{fresh.id, mine[3].id, mine[4].id, mine[5].id, mine[6].id}));
}

TEST_F(DashboardReads, latest_contents_from_the_counters_total_follow_later_changes) {
    std::vector<TextContent> mine;
    for (int i = 0; i < 40; ++i) mine.push_back(content("u1", i * 1min));
    for (int i = 0; i < 10; ++i) content("u2", -1h * (i + 1));
    auto counted = run(User::get_dashboard_stats("u1", db())).value().total_documents;
    ASSERT_EQ(counted, 40);
    // Between the count and the read: the twenty newest deleted, the most the read allows for,
    // and one added.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(db().delete_item<TextContent>(mine[i].id)));
    auto fresh = content("u1", -1s);
    auto latest = run(User::get_latest_text_contents("u1", db(), counted));
    ASSERT_TRUE(latest) << latest.error().debug();
    EXPECT_EQ(ids_of(*latest), (std::vector<std::string>{fresh.id, mine[20].id, mine[21].id, mine[22].id, mine[23].id}));
    EXPECT_EQ(*latest, run(User::get_latest_text_contents("u1", db())).value());

    // Fewer contents than the rows skipped to: counted before the first one was stored, or after.
    auto few = content("u3", 0h);
    for (std::int64_t total : {0, 1})
        EXPECT_EQ(run(User::get_latest_text_contents("u3", db(), total)).value(), std::vector<TextContent>{few});
    EXPECT_TRUE(run(User::get_latest_text_contents("u4", db(), 0)).value().empty());
}

}  // namespace
}  // namespace common::storage::types
