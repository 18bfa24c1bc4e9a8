// Page images to Markdown against the fake model service: batches, attempts, and the outcomes.

#include <gtest/gtest.h>

#include "common/storage/types/system_settings.hpp"
#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace fake_routes = ::testing::fake_routes;

// Both prompts are compared as prefixes, so the wording after these sentences can change freely.
constexpr std::string_view kFirstPrompt = "Convert these PDF pages to clean Markdown.";
constexpr std::string_view kSecondPrompt = "You must transcribe the provided PDF page images into accurate Markdown.";

// Joins a test database, which holds the settings that name the model, with a scripted model
// service. Answers are scripted per route before the call and used up in order; the recorded
// requests are examined afterwards.
class PdfTranscription : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }
    Result<std::string> transcribe(std::size_t pages) {
        std::vector<std::string> images;
        // The bytes need not be a PNG. The page number makes each image recognisable, and the 100
        // extra bytes bring the base64 form to 144 characters, above the size that triggers the
        // small-payload warning, which would upset tests that count log events.
        for (std::size_t i = 0; i < pages; ++i) images.push_back("page-" + std::to_string(i + 1) + std::string(100, 'x'));
        return run(transcribe_pdf_pages(std::move(images), db(), client_));
    }
    nlohmann::json body(std::size_t request) {
        return nlohmann::json::parse(model_.requests_to(fake_routes::kChat).at(request).body);
    }

    // Must stay declared before the client, whose initialiser asks this service for its address;
    // members are built in order of declaration.
    FakeModelService model_;
    platform::openai::Client client_{"test-key", model_.base_url()};
};

TEST_F(PdfTranscription, five_pages_are_two_batches_joined_by_a_blank_line) {
    // The stray spaces and line breaks around both answers show that each batch is trimmed before
    // joining.
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("  first batch\n"));
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("\nsecond batch"));
    auto text = transcribe(5);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "first batch\n\nsecond batch");
    auto settings = run(common::storage::types::SystemSettings::get_current(db()));
    ASSERT_TRUE(settings);
    auto first = body(0);
    EXPECT_EQ(first["model"], settings->image_processing_model);
    ASSERT_EQ(first["messages"].size(), 1u);
    EXPECT_EQ(first["messages"][0]["role"], "user");
    auto parts = first["messages"][0]["content"];
    // One text part with the prompt, then four images: a batch holds at most four pages.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_TRUE(parts[0]["text"].get<std::string>().starts_with(kFirstPrompt));
    // The distinguishing first six bytes fill exactly two base64 groups, so this prefix does not
    // depend on the filler after them.
    EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,cGFnZS0x"));
    // The fifth page travels alone: the prompt and one image.
    EXPECT_EQ(body(1)["messages"][0]["content"].size(), 2u);
}

TEST_F(PdfTranscription, a_refusal_gets_the_stricter_prompt_and_its_answer_is_kept) {
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("I cannot view images."));
    // This answer also says "cannot", but its length keeps it from being taken for another
    // refusal.
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("# Page\n\nThe pump cannot run dry. " + std::string(200, 'z')));
    CaptureSink sink("warn");
    auto text = transcribe(1);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_TRUE(text->starts_with("# Page"));
    EXPECT_TRUE(body(1)["messages"][0]["content"][0]["text"].get<std::string>().starts_with(kSecondPrompt));
    auto events = sink.events();
    // Exactly one warning: the refused first attempt logs, numbered from zero, and the accepted
    // second one does not.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Vision model returned low quality response");
    EXPECT_EQ(events[0].field_text("attempt"), "0");
}

// One run of a single-page batch: the answers in the order they are served, and the full error
// text. A null error means that just the error kind is compared.
struct OutcomeCase {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    const char* error;
};

TEST_F(PdfTranscription, the_second_attempt_decides_which_failure_ends_the_batch) {
    std::vector<OutcomeCase> cases;
    cases.push_back({"refused twice", {ScriptedAnswer::chat(" "), ScriptedAnswer::chat("Unable to help.")},
                     "Ingestion Processing error: Vision model failed to transcribe PDF page contents"});
    // The first answer is a refusal and the second has no content, so the message is about missing
    // Markdown, not about a refusal.
    cases.push_back({"refused then empty", {ScriptedAnswer::chat("cannot"), ScriptedAnswer::chat_null_content()},
                     "Ingestion Processing error: Vision model did not return usable Markdown"});
    // The reverse order gives the other message, which shows that the first failure is forgotten.
    cases.push_back({"no choices then refused", {ScriptedAnswer::chat_zero_choices(), ScriptedAnswer::chat("")},
                     "Ingestion Processing error: Vision model failed to transcribe PDF page contents"});
    // A single answer is enough, as a service error ends the batch without a second attempt.
    cases.push_back({"service error", {ScriptedAnswer::error(500, "boom")}, nullptr});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one model service, so each must script exactly as many answers as it
        // uses; a spare one would be served to the next case.
        for (auto& answer : c.answers) model_.script(fake_routes::kChat, std::move(answer));
        auto text = transcribe(1);
        ASSERT_FALSE(text);
        if (c.error) EXPECT_EQ(text.error().display(), c.error);
        else EXPECT_EQ(text.error().kind(), AppError::Kind::OpenAI);
    }
}

// Five pages make two batches. The first succeeds, yet the caller gets the error and no partial
// text.
TEST_F(PdfTranscription, a_failure_of_the_last_batch_discards_the_earlier_ones) {
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("first"));
    model_.script(fake_routes::kChat, ScriptedAnswer::error(503, "unavailable"));
    auto text = transcribe(5);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppError::Kind::OpenAI);
    // Two requests in all: one per batch, so the 503 was not tried again.
    EXPECT_EQ(model_.requests_to(fake_routes::kChat).size(), 2u);
}

TEST_F(PdfTranscription, no_pages_make_no_request_and_give_empty_text) {
    CaptureSink sink("debug");
    auto text = transcribe(0);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(model_.requests().empty());
    // The batch preparation is still logged, so an empty document passes through the normal path
    // and simply finds nothing to send.
    EXPECT_TRUE(sink.contains(Level::Debug, kTarget, "Preparing vision batches for PDF conversion"));
}

TEST_F(PdfTranscription, missing_settings_fail_before_any_request) {
    // Empties the settings that name the image model, so the lookup fails; the untouched model
    // service proves that it comes before any request.
    ASSERT_TRUE(run(db().query("DELETE system_settings;")));
    auto text = transcribe(1);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "Not found: System settings not found");
    EXPECT_TRUE(model_.requests().empty());
}

TEST(PageEncoding, warns_about_payloads_under_eighty_base64_bytes) {
    CaptureSink sink("warn");
    // Base64 turns every three bytes into four characters: 57 bytes give 19 groups, or 76, and 58
    // bytes need a padded twentieth group, or 80. Exactly 80 is not warned about.
    auto encoded = encode_page_image({std::string(57, 'a'), std::string(58, 'b')}, 3);
    ASSERT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded[0].size(), 76u);
    EXPECT_EQ(encoded[1].size(), 80u);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Encoded PDF image payload unusually small");
    EXPECT_EQ(events[0].field_text("batch"), "3");
    // The page index counts from zero within the list passed in, while the batch number is
    // reported as given.
    EXPECT_EQ(events[0].field_text("page_index"), "0");
    EXPECT_EQ(events[0].field_text("encoded_bytes"), "76");
}

}  // namespace
}  // namespace ingestion_pipeline::utils::pdf_ingestion
