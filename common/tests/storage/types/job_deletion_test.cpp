// Deleting a job takes along what an earlier attempt stored under its id, on the real engine.

#include <gtest/gtest.h>

#include "content_engine.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/user.hpp"

namespace common::storage::types {
namespace {

using engine::vector_of;

// The helpers below store records and count what is left, grouped by the source that produced
// them. An attempt's records carry the task's id as their source, which is what the deletion goes
// by.
class JobDeletion : public engine::MigratedDatabase {
protected:
    // The table and the source are bound as parameters, but the field name is joined into the
    // query text, so pass fixed names here. GROUP ALL folds the matches into one row. No row
    // counts as 0, and so does a failed read, which the EXPECT reports first.
    std::int64_t count(std::string_view table, std::string_view source_field, const std::string& source) {
        auto text = "SELECT count() AS count FROM type::table($table) WHERE " + std::string(source_field) +
                    " = $source GROUP ALL;";
        auto answer = run(db().query(std::move(text), surreal::Object{{"table", std::string(table)}, {"source", source}}));
        auto row = take_one<CountResult>(answer, 0);
        EXPECT_TRUE(row) << row.error().debug();
        return row && *row ? (*row)->count : 0;
    }
    std::int64_t entities_of(const std::string& source) { return count("knowledge_entity", "source_id", source); }
    std::int64_t chunks_of(const std::string& source) { return count("text_chunk", "source_id", source); }
    // An edge keeps its source inside its metadata, unlike entities and chunks, which have it at
    // the top level.
    std::int64_t edges_of(const std::string& source) { return count("relates_to", "metadata.source_id", source); }

    KnowledgeEntity entity(const std::string& source, const std::string& name) {
        auto e = KnowledgeEntity::make(source, name, "description", KnowledgeEntityType::Idea, std::nullopt,
                                       vector_of(0.5f), "u1");
        store(e);
        return e;
    }
    // A fatal failure in here leaves just this helper, not the test that called it. That is why
    // the test asks HasFatalFailure before it goes on.
    void edge(const KnowledgeEntity& from, const KnowledgeEntity& to, const std::string& source) {
        auto stored = run(KnowledgeRelationship::store_relationship(
            db(), KnowledgeRelationship::make(from.id, to.id, "u1", source, "RelatedTo")));
        ASSERT_TRUE(stored) << stored.error().debug();
    }
};

// An attempt stored two entities joined by an edge and a chunk; another content's edge points
// at one of them.
TEST_F(JobDeletion, a_deleted_job_takes_its_attempts_records_unless_its_content_was_stored) {
    struct Case {
        const char* name;
        TaskState state;
        bool content_stored;
    };
    const Case cases[] = {
        {"waiting for its retry", TaskState::Failed, false},
        {"stored whole", TaskState::Succeeded, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = IngestionTask::make(IngestionPayload{IngestionPayload::Text{"notes", "", "c", "u1"}}, "u1");
        task.state = c.state;
        task.attempts = 1;
        store(task);
        if (c.content_stored) {
            auto content = TextContent::make("notes", std::nullopt, "c", std::nullopt, std::nullopt, "u1");
            // Stored content takes the id of its task. Finding a content under that id tells a
            // finished job from one whose attempt left partial records.
            content.id = task.id;
            store(content);
        }
        auto joined = entity(task.id, "Compost");
        auto alone = entity(task.id, "Worms");
        edge(joined, alone, task.id);
        store(TextChunk::make(task.id, "notes", vector_of(0.5f), "u1"));
        // The foreign source is built from the task's id, so the two cases, which share one
        // database, do not count each other's edges.
        auto other = entity("other-" + task.id, "Mulch");
        edge(other, joined, other.source_id);
        if (HasFatalFailure()) return;

        auto deleted = run(User::validate_and_delete_job(task.id, "u1", db(), {}));
        ASSERT_TRUE(deleted) << deleted.error().debug();
        // The task record goes in both cases; what differs is the fate of the records stored under
        // its id.
        EXPECT_FALSE(load<IngestionTask>(task.id));
        EXPECT_EQ(edges_of(other.source_id), 1) << "the other content keeps its edge";
        EXPECT_TRUE(load<KnowledgeEntity>(joined.id)) << "the entity another content's edge joins stays";
        if (c.content_stored) {
            // With the content stored, the records belong to it and stay: Compost and Worms, the
            // edge between them and the chunk.
            EXPECT_EQ(entities_of(task.id), 2);
            EXPECT_EQ(edges_of(task.id), 1);
            EXPECT_EQ(chunks_of(task.id), 1);
            EXPECT_TRUE(load<TextContent>(task.id));
        } else {
            // Of the two entities Worms goes, while Compost stays because Mulch's edge still
            // points at it. The attempt's own edge and its chunk go, so the counts are 1, 0 and 0.
            EXPECT_EQ(entities_of(task.id), 1);
            EXPECT_EQ(edges_of(task.id), 0);
            EXPECT_EQ(chunks_of(task.id), 0);
        }
    }
}

}  // namespace
}  // namespace common::storage::types
