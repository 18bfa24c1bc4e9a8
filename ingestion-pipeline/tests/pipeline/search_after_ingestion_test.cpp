// What a task stores is found by full-text search as soon as the task has succeeded, with no
// index rebuild anywhere: the engine keeps its full-text indexes current on every write.

#include <gtest/gtest.h>

#include "common/storage/types/text_content.hpp"
#include "composite_retrieval/fts.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace log = platform::log;
namespace types = common::storage::types;
namespace fts = composite_retrieval::fts;

// Each helper reports trouble with a non-fatal EXPECT and then returns an empty value, so a failed
// step also breaks the comparison in the test that called it. The error text is streamed only when
// the check fails, which matters because a successful result holds no error to read.
class SearchAfterIngestion : public PipelineTest {
protected:
    // Returns the task's id, which the tests also expect as the id of the stored content and as
    // the source id of its chunks. An empty string means that nothing could be claimed; a
    // processing failure is reported but still returns the id.
    std::string ingest(std::string text) {
        auto task = submit(std::move(text));
        auto claimed = claim();
        EXPECT_TRUE(claimed);
        // ASSERT macros need a void function, so the helper returns by hand before the empty claim
        // would be dereferenced.
        if (!claimed) return "";
        auto processed = run_on_strand(pipeline->process_task(*claimed));
        EXPECT_TRUE(processed) << processed.error().display();
        return task.id;
    }

    std::vector<std::string> contents_found(std::string terms) {
        auto found = run(types::TextContent::search(db(), std::move(terms), "user-1", 10));
        EXPECT_TRUE(found) << found.error().display();
        std::vector<std::string> ids;
        if (found)
            for (const auto& hit : *found) ids.push_back(hit.id);
        return ids;
    }

    // Gives one entry per matching chunk and keeps duplicates, so comparing with a single id also
    // checks the number of chunks.
    std::vector<std::string> chunk_sources_found(std::string terms) {
        auto found = run(fts::find_items_by_fts<types::TextChunk>(10, std::move(terms), db(), "text_chunk", "user-1"));
        EXPECT_TRUE(found) << found.error().display();
        std::vector<std::string> ids;
        if (found)
            for (const auto& hit : *found) ids.push_back(hit.chunk.source_id);
        return ids;
    }

    std::vector<std::string> entity_names_found(std::string terms) {
        auto found = run(
            fts::find_items_by_fts<types::KnowledgeEntity>(10, std::move(terms), db(), "knowledge_entity", "user-1"));
        EXPECT_TRUE(found) << found.error().display();
        std::vector<std::string> names;
        if (found)
            for (const auto& hit : *found) names.push_back(hit.entity.name);
        return names;
    }
};

TEST_F(SearchAfterIngestion, content_chunks_and_entities_of_each_task_are_found_without_a_rebuild) {
    // Has to exist before the first ingest and take in debug messages, since the message counted
    // below is looked for at that level.
    log::testing::CaptureSink logs("debug");
    // The fake model names its entities after the first long words of the text.
    auto first = ingest("Zymurgy notebook: sourdough starters ferment slowly in a cool cellar.");
    auto second = ingest("Beekeeping diary: propolis seals every crack of the hive before winter.");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(logs.count(log::Level::Debug, "common::storage::db", "Rebuilding indexes"), 0u);

    // Each list must equal exactly one id, so a search that also returned the other text would
    // fail here.
    EXPECT_EQ(contents_found("sourdough"), std::vector<std::string>{first});
    EXPECT_EQ(contents_found("propolis"), std::vector<std::string>{second});
    EXPECT_EQ(chunk_sources_found("sourdough"), std::vector<std::string>{first});
    EXPECT_EQ(chunk_sources_found("propolis"), std::vector<std::string>{second});
    EXPECT_EQ(entity_names_found("Zymurgy"), std::vector<std::string>{"Zymurgy"});
    EXPECT_EQ(entity_names_found("Beekeeping"), std::vector<std::string>{"Beekeeping"});
    EXPECT_TRUE(contents_found("thermodynamics").empty()) << "a word of neither text finds nothing";
}

TEST_F(SearchAfterIngestion, a_retry_leaves_only_its_own_chunks_to_be_found) {
    auto task = submit("Quarry ledger: granite blocks were hauled to the harbour by ox cart.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    drive_attempts(*claimed, 2);
    // A fatal failure inside drive_attempts leaves only that helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    // A chunk left over from an earlier attempt would carry the same source id and make this list
    // two entries long.
    EXPECT_EQ(chunk_sources_found("granite"), std::vector<std::string>{task.id}) << "one chunk, the retry's";
    EXPECT_EQ(contents_found("granite"), std::vector<std::string>{task.id});
}

}  // namespace
}  // namespace ingestion_pipeline
