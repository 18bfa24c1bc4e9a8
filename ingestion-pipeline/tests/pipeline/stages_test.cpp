/*
 * Calls single pipeline stages on a hand-built context and checks what they log, what they leave
 * in it and how they fail when an earlier result is absent. Each test submits a task to the test
 * database, wraps it in a PipelineContext and runs stages through run_on_strand. The optional
 * text_content on that context links the stages: content preparation fills it, and persisting
 * moves it out.
 */
#include <gtest/gtest.h>

#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

namespace log = platform::log;
namespace types = common::storage::types;
using testing_support::run_on_strand;

class Stages : public testing_support::PipelineTest {
protected:
    // The result points into `events`, so the vector must outlive it; with duplicate messages the
    // first one wins.
    const log::testing::CapturedEvent* find(const std::vector<log::testing::CapturedEvent>& events,
                                            std::string_view message) {
        for (const auto& event : events)
            if (event.message == message) return &event;
        return nullptr;
    }
};

TEST_F(Stages, input_ready_counts_characters_and_previews_the_first_120) {
    std::string text;
    // 199 two-byte characters and one line feed make 200 characters in 399 bytes, so a count of
    // bytes would show.
    for (int i = 0; i < 200; ++i) text += i == 5 ? "\n" : "\xC3\xA9";
    auto task = submit(text);
    pipeline::PipelineContext ctx(task, db(), pipeline->config(), *services);
    log::testing::CaptureSink logs("debug");
    ASSERT_TRUE(run_on_strand(pipeline::stages::prepare_content(ctx, task.content)));
    auto events = logs.events();
    auto ready = find(events, "ingestion task input ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->field_text("text_chars"), "200");
    EXPECT_EQ(ready->field_text("context_chars"), "6");
    EXPECT_EQ(ready->field_text("attachments"), "false");
    auto preview = find(events, "ingestion task input preview");
    ASSERT_TRUE(preview);
    auto shown = preview->field_text("preview");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), 119u * 2 + 1) << "120 characters, the line feed now a space";
    // Five two-byte characters come before the line feed, which puts it at byte 10.
    EXPECT_EQ(shown->substr(10, 1), " ");
    EXPECT_EQ(preview->field_text("preview_truncated"), "true");
    ASSERT_TRUE(ctx.text_content);
    EXPECT_EQ(ctx.text_content->id, task.id) << "the content takes the task's id";
}

TEST_F(Stages, later_stages_need_the_content_and_take_it_once) {
    auto task = submit("text");
    pipeline::PipelineContext ctx(task, db(), pipeline->config(), *services);
    auto retrieved = run_on_strand(pipeline::stages::retrieve_related(ctx));
    ASSERT_FALSE(retrieved);
    EXPECT_EQ(retrieved.error().display(), "Internal service error: text content expected to be available");
    auto persisted = run_on_strand(pipeline::stages::persist(ctx));
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().display(),
              "Internal service error: text content expected to be available for persistence");
    // With content set but no analysis, persist gets past its first check and stops at the second,
    // having already emptied text_content.
    ctx.text_content = types::TextContent::make("t", std::nullopt, "c", std::nullopt, std::nullopt, "u");
    persisted = run_on_strand(pipeline::stages::persist(ctx));
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().display(), "Internal service error: analysis expected to be available for persistence");
    EXPECT_FALSE(ctx.text_content) << "the content was taken";
}

}  // namespace
}  // namespace ingestion_pipeline
