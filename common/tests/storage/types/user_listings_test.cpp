// The user's listings and the owner checks of one record, on the real engine, always with a
// second user's records beside the first user's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "content_engine.hpp"
#include "common/storage/types/user.hpp"

namespace common::storage::types {
namespace {

using engine::vector_of;
using std::chrono::seconds;

// Ids keep the order of the records, so comparing them with a written-out list checks a listing's
// order as well as its members.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.id);
    return ids;
}

// For listings whose order the test leaves open. Duplicates survive the sort, so a record listed
// twice still makes the comparison fail.
template <class T>
std::vector<std::string> sorted_ids(const std::vector<T>& records) {
    auto ids = ids_of(records);
    std::ranges::sort(ids);
    return ids;
}

// The helpers below store a record and return the same value, so a test can compare a listing with
// what was written. Each takes the owner first, as nearly every test needs rows of both "u1" and
// "u2".
class UserListings : public engine::MigratedDatabase {
protected:
    // The age is taken off created_at before storing, since the listings sort on the stored time.
    // A negative age puts the content in the future: seconds(-100) makes it newer than anything
    // created now.
    TextContent content(const std::string& user, const std::string& category, seconds age = seconds(0)) {
        auto c = TextContent::make("text of " + category, std::nullopt, category, std::nullopt, std::nullopt, user);
        c.created_at -= age;
        store(c);
        return c;
    }

    // The source is what ties an entity to a content: pass a content's id to link them, or any
    // other text for an entity without one. The one-number vector is there so that a test can tell
    // whether a listing carried it along.
    KnowledgeEntity entity(const std::string& user, const std::string& source,
                           KnowledgeEntityType type = KnowledgeEntityType::Idea) {
        auto e = KnowledgeEntity::make(source, "name", "description", type, std::nullopt, vector_of(0.5f), user);
        store(e);
        return e;
    }

    // State and attempts are set directly on the new task, so any combination can be stored
    // without walking through the steps that would lead to it. scheduled_in moves the start
    // forward, age moves the creation back; the two are independent because the task listings sort
    // on different times.
    IngestionTask task(const std::string& user, TaskState state, std::uint32_t attempts = 0,
                       seconds scheduled_in = seconds(0), seconds age = seconds(0)) {
        auto t = IngestionTask::make(IngestionPayload{IngestionPayload::Text{"notes", "", "c", user}}, user);
        t.state = state;
        t.attempts = attempts;
        t.scheduled_at += scheduled_in;
        t.created_at -= age;
        store(t);
        return t;
    }

    // Written raw: an edge whose owner differs from its entities' is what a listing must still
    // choose by its own owner field.
    void relate(const KnowledgeRelationship& edge) {
        // The ids are bound as parameters and turned into record ids in LET statements first, so
        // RELATE works on variables alone. The edge's own id is set too, which lets a test compare
        // the listed edge with the value it made.
        auto answer = run(db().query(
            "LET $from = type::thing('knowledge_entity', $in); LET $to = type::thing('knowledge_entity', $out); "
            "LET $edge = type::thing('relates_to', $id); "
            "RELATE $from -> $edge -> $to SET metadata.user_id = $user_id, metadata.source_id = $source_id, "
            "metadata.relationship_type = $type;",
            {{"in", edge.in},
             {"out", edge.out},
             {"id", edge.id},
             {"user_id", edge.metadata.user_id},
             {"source_id", edge.metadata.source_id},
             {"type", edge.metadata.relationship_type}}));
        auto written = expect_all_ok(answer);
        // A failed ASSERT leaves only this helper. The calling test goes on and fails again at its
        // own checks.
        ASSERT_TRUE(written) << written.error().display();
    }

    // Unwraps a listing for use inside an expression. It returns a value, so it can't use ASSERT;
    // a failed query is recorded as a test failure and then read as an empty list, which keeps an
    // expectation of emptiness from hiding the error.
    template <class T>
    std::vector<T> ok(Result<std::vector<T>> listed) {
        EXPECT_TRUE(listed) << listed.error().debug();
        return listed ? std::move(*listed) : std::vector<T>{};
    }
};

// The other user has a content, an entity, an edge and a task in place, so an empty answer for
// "u1" comes from the owner filter and not from an empty table.
TEST_F(UserListings, a_user_without_records_gets_empty_lists) {
    content("u2", "Work");
    auto foreign = entity("u2", "s");
    // One entity is enough for an edge, as it may point at itself.
    ASSERT_TRUE(run(KnowledgeRelationship::store_relationship(
        db(), KnowledgeRelationship::make(foreign.id, foreign.id, "u2", "s", "self"))));
    task("u2", TaskState::Pending);

    EXPECT_TRUE(ok(run(User::get_user_conversations("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_latest_text_contents("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_text_contents("u1", db()))).empty());
    // "Work" here and "Idea" below are the values the other user's records carry, so only the
    // owner can rule those records out.
    EXPECT_TRUE(ok(run(User::get_text_contents_by_category("u1", "Work", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_entities("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_entities_by_type("u1", "Idea", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_relationships("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_unfinished_ingestion_tasks("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_all_ingestion_tasks("u1", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_entities_by_content_category("u1", "Work", db()))).empty());
}

TEST_F(UserListings, latest_text_contents_are_the_five_newest_newest_first) {
    std::vector<TextContent> made;
    // Ages run 0, 10, 20, 30, 40 and 50 seconds, so made[0] is the newest and made[5] the oldest.
    // The ten-second steps outweigh the small clock differences between the calls.
    for (int age = 0; age < 6; ++age) made.push_back(content("u1", "c", seconds(age * 10)));
    content("u2", "c", seconds(-100));  // newer than all, another user's

    auto latest = ok(run(User::get_latest_text_contents("u1", db())));
    // Six contents exist and five are listed: made[5], 50 seconds old, is the one dropped.
    EXPECT_EQ(ids_of(latest), (std::vector<std::string>{made[0].id, made[1].id, made[2].id, made[3].id, made[4].id}));
    auto all = ok(run(User::get_text_contents("u1", db())));
    ASSERT_EQ(all.size(), 6u);
    // Comparing the whole record once shows that the listing returns every field, not just the id.
    EXPECT_EQ(all.front(), made[0]);
    EXPECT_EQ(all.back().id, made[5].id);
}

TEST_F(UserListings, contents_by_category_match_exactly_newest_first) {
    auto older = content("u1", "Work", seconds(60));
    auto newer = content("u1", "Work");
    // Differs from "Work" only in its first letter, which is enough to keep it out.
    content("u1", "work");
    content("u1", "Home");
    content("u2", "Work");

    EXPECT_EQ(ids_of(ok(run(User::get_text_contents_by_category("u1", "Work", db())))),
              (std::vector<std::string>{newer.id, older.id}));
    // A category that no content has is an empty list, not an error.
    EXPECT_TRUE(ok(run(User::get_text_contents_by_category("u1", "Garden", db()))).empty());
}

TEST_F(UserListings, entity_listings_leave_the_vectors_in_the_database) {
    auto idea = entity("u1", "s1", KnowledgeEntityType::Idea);
    // Metadata with both a text and a number shows that nested values keep their types on the way
    // back.
    auto project = KnowledgeEntity::make("s1", "plan", "a project", KnowledgeEntityType::Project,
                                         nlohmann::json{{"origin", "form"}, {"pages", 3}}, vector_of(0.25f), "u1");
    store(project);
    entity("u2", "s1", KnowledgeEntityType::Idea);

    // Every field but the vector comes back as stored.
    auto all = ok(run(User::get_knowledge_entities("u1", db())));
    // Sorted on both sides because this test asks nothing about the order.
    EXPECT_EQ(sorted_ids(all), sorted_ids(std::vector{idea, project}));
    for (const auto& e : all) {
        EXPECT_TRUE(e.embedding.empty()) << "a listing carried a vector of " << e.embedding.size();
        // The expected value is a copy with its vector emptied, so the equality below covers all
        // the remaining fields.
        auto stored = e.id == idea.id ? idea : project;
        stored.embedding.clear();
        EXPECT_EQ(e, stored);
    }
    auto ideas = ok(run(User::get_knowledge_entities_by_type("u1", "Idea", db())));
    EXPECT_EQ(ids_of(ideas), (std::vector<std::string>{idea.id}));
    // The type is matched as written: "idea" finds nothing although an "Idea" is stored.
    EXPECT_TRUE(ok(run(User::get_knowledge_entities_by_type("u1", "idea", db()))).empty());
}

TEST_F(UserListings, relationships_are_chosen_by_their_own_owner_field) {
    auto mine = entity("u1", "s");
    auto theirs = entity("u2", "s");
    // Owner and endpoints are crossed on purpose. The edge of "u1" joins an entity of "u2", and
    // the edge of "u2" joins an entity of "u1", so a listing that went by the entities' owner
    // would return exactly the wrong one.
    auto edge = KnowledgeRelationship::make(theirs.id, theirs.id, "u1", "s", "links");
    auto foreign_edge = KnowledgeRelationship::make(mine.id, mine.id, "u2", "s", "links");
    relate(edge);
    relate(foreign_edge);

    auto listed = ok(run(User::get_knowledge_relationships("u1", db())));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], edge);
}

TEST_F(UserListings, unfinished_tasks_are_the_active_ones_and_failed_ones_with_attempts_left) {
    struct Case {
        const char* name;
        TaskState state;
        std::uint32_t attempts;
        bool unfinished;
    };
    // Failed is the one state where attempts decide: a failed task with 1 attempt is still
    // unfinished, with 3 it is done for good.
    const Case cases[] = {
        {"pending", TaskState::Pending, 0, true},         {"reserved", TaskState::Reserved, 1, true},
        {"processing", TaskState::Processing, 1, true},   {"failed 1 of 3", TaskState::Failed, 1, true},
        {"failed 3 of 3", TaskState::Failed, 3, false},   {"succeeded", TaskState::Succeeded, 1, false},
        {"cancelled", TaskState::Cancelled, 0, false},    {"dead letter", TaskState::DeadLetter, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = task("u1", c.state, c.attempts);
        // A twin in the same state for the other user, so a count of 1 below also proves the owner
        // filter.
        task("u2", c.state, c.attempts);
        auto unfinished = ok(run(User::get_unfinished_ingestion_tasks("u1", db())));
        EXPECT_EQ(unfinished.size(), c.unfinished ? 1u : 0u);
        // The size check above doesn't stop the test, so the emptiness test guards the index.
        if (c.unfinished && !unfinished.empty()) EXPECT_EQ(unfinished[0], made);
        auto all = ok(run(User::get_all_ingestion_tasks("u1", db())));
        EXPECT_EQ(ids_of(all), (std::vector<std::string>{made.id}));
        // Clears both users' tasks, as the next case expects to find only its own. If that fails
        // the test stops, because every later count would be wrong.
        ASSERT_TRUE(expect_ok(run(db().query("DELETE ingestion_task;")), 0));
    }
}

TEST_F(UserListings, unfinished_tasks_run_earliest_scheduled_first_then_newest_created) {
    auto later = task("u1", TaskState::Pending, 0, seconds(60));
    auto soon_old = task("u1", TaskState::Pending, 0, seconds(0), seconds(30));
    auto soon_new = task("u1", TaskState::Pending);
    // Each task read the clock for itself, so the two start times differ slightly and would settle
    // the order alone. Making them equal, here and in the stored row, leaves created_at to break
    // the tie.
    soon_old.scheduled_at = soon_new.scheduled_at;
    auto moved = run(db().query("UPDATE type::thing('ingestion_task', $id) SET scheduled_at = $at;",
                                {{"id", soon_old.id}, {"at", serialize_datetime(soon_new.scheduled_at)}}));
    ASSERT_TRUE(expect_ok(moved, 0));

    // The two tasks due now come before the one due in 60 seconds, and of those two the one
    // created 30 seconds earlier comes second.
    EXPECT_EQ(ids_of(ok(run(User::get_unfinished_ingestion_tasks("u1", db())))),
              (std::vector<std::string>{soon_new.id, soon_old.id, later.id}));
    // The schedule plays no part here: "later" was created just before soon_new, and soon_old
    // counts as 30 seconds older than both.
    EXPECT_EQ(ids_of(ok(run(User::get_all_ingestion_tasks("u1", db())))),
              (std::vector<std::string>{soon_new.id, later.id, soon_old.id}))
        << "every state, newest created first";
}

TEST_F(UserListings, entities_of_a_content_category_are_those_drawn_from_its_contents) {
    auto work = content("u1", "Work");
    auto home = content("u1", "Home");
    auto foreign_work = content("u2", "Work");
    auto from_work = entity("u1", work.id);
    entity("u1", home.id);
    // This source is no content's id, so the entity belongs to no category.
    entity("u1", "made-by-hand");
    entity("u2", foreign_work.id);
    entity("u2", work.id);  // another user's entity naming the user's content
    // A category with a content but no entities; below it must answer just as a category that
    // doesn't exist.
    content("u1", "Empty");

    auto listed = ok(run(User::get_knowledge_entities_by_content_category("u1", "Work", db())));
    EXPECT_EQ(ids_of(listed), (std::vector<std::string>{from_work.id}));
    EXPECT_TRUE(listed[0].embedding.empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_entities_by_content_category("u1", "Empty", db()))).empty());
    EXPECT_TRUE(ok(run(User::get_knowledge_entities_by_content_category("u1", "None such", db()))).empty());
}

TEST_F(UserListings, owner_checks_answer_not_found_before_access_denied) {
    auto mine = entity("u1", "s");
    auto theirs = entity("u2", "s");
    auto my_content = content("u1", "c");
    auto their_content = content("u2", "c");

    auto entity_ok = run(User::get_and_validate_knowledge_entity(mine.id, "u1", db()));
    ASSERT_TRUE(entity_ok) << entity_ok.error().debug();
    // Unlike the listings, this lookup returns the entity with its vector, since the stored value
    // still has one.
    EXPECT_EQ(*entity_ok, mine);
    auto content_ok = run(User::get_and_validate_text_content(my_content.id, "u1", db()));
    ASSERT_TRUE(content_ok) << content_ok.error().debug();
    EXPECT_EQ(*content_ok, my_content);

    struct Case {
        const char* name;
        Result<void> outcome;
        AppError::Kind kind;
        const char* message;
    };
    // The two lookups return different record types. Dropping the value and keeping the error lets
    // one table hold both.
    auto as_void = [](auto result) { return result ? Result<void>{} : Result<void>(std::unexpected(result.error())); };
    const Case cases[] = {
        {"missing entity", as_void(run(User::get_and_validate_knowledge_entity("nope", "u1", db()))),
         AppError::Kind::NotFound, "Entity not found"},
        {"foreign entity", as_void(run(User::get_and_validate_knowledge_entity(theirs.id, "u1", db()))),
         AppError::Kind::Auth, "Access denied"},
        {"missing content", as_void(run(User::get_and_validate_text_content("nope", "u1", db()))),
         AppError::Kind::NotFound, "Content not found"},
        {"foreign content", as_void(run(User::get_and_validate_text_content(their_content.id, "u1", db()))),
         AppError::Kind::Auth, "Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error().kind(), c.kind);
        EXPECT_EQ(*c.outcome.error().message(), c.message);
    }
}

TEST_F(UserListings, a_job_is_deleted_only_by_its_owner_in_any_state) {
    auto mine = task("u1", TaskState::Processing, 1);
    auto theirs = task("u2", TaskState::Pending);

    // The explicit std::string gives both pairs the same type, which the braced list needs.
    for (const auto& [name, id] : {std::pair{"no such task", std::string("nope")}, std::pair{"foreign", theirs.id}}) {
        SCOPED_TRACE(name);
        // An unknown id and another user's task get the same refusal, so the answer doesn't tell
        // whether the id exists. The record lookups above do tell the two apart.
        auto refused = run(User::validate_and_delete_job(id, "u1", db(), {}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), AppError::Kind::Auth);
        EXPECT_EQ(*refused.error().message(), "Not authorized to delete this job");
    }
    // The refusal must also have left the other user's row in place.
    EXPECT_TRUE(load<IngestionTask>(theirs.id));

    // The task is in the middle of processing, which doesn't stop its owner from deleting it.
    auto deleted = run(User::validate_and_delete_job(mine.id, "u1", db(), {}));
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_FALSE(load<IngestionTask>(mine.id));
}

}  // namespace
}  // namespace common::storage::types
