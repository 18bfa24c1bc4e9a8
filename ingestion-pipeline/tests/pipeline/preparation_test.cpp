// A task's payload to a new TextContent: typed text, a stored file, a captured page.

#include <gtest/gtest.h>

#include "common/storage/store.hpp"
#include "data_dir_test_base.hpp"
#include "utils/url_text_retrieval/browser_leftovers.hpp"
#include "utils/url_text_retrieval/fixture_server.hpp"
#include "ingestion_pipeline/pipeline/preparation.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::pipeline::preparation {
namespace {

using namespace std::chrono_literals;
using common::storage::types::FileInfo;
using common::storage::types::IngestionPayload;
using common::storage::types::take_all;

class Preparation : public testing::DataDirTest {
protected:
    // Takes the payload by value, so a test can prepare the same one twice, and runs the coroutine
    // to its end before returning.
    auto prepare(IngestionPayload payload) {
        return run(payload_to_text_content(std::move(payload), db(), client_, config_, capture_));
    }
    // Counts the file records of the whole table, which shows whether a capture left a screenshot
    // record behind.
    std::size_t file_records() {
        auto answer = run(db().query("SELECT * FROM file;"));
        auto rows = take_all<FileInfo>(answer, 0);
        return rows ? rows->size() : 0;
    }

    ::testing::FakeModelService model_;
    // Built from the address of model_, so it has to be declared after it; members are constructed
    // in the order of declaration.
    platform::openai::Client client_{"test-key", model_.base_url()};
    testing::FixtureServer server_;
    // Depends on server_ in the same way. It is given the fixture server's endpoint and three
    // limits of 20 seconds.
    utils::url_text_retrieval::WebCapture capture_{{server_.endpoint()}, {20s, 20s, 20s}};
};

TEST_F(Preparation, typed_text_is_kept_byte_for_byte_with_an_empty_context_present) {
    // The spaces at both ends and the newline would reveal any trimming. The empty context has to
    // come back as a present empty string, not as an absent value.
    IngestionPayload payload{IngestionPayload::Text{"  spaced text \n", "", "notes", "user-1"}};
    auto first = prepare(payload);
    auto second = prepare(payload);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "  spaced text \n");
    EXPECT_EQ(first->context, std::optional<std::string>(""));
    EXPECT_EQ(first->category, "notes");
    EXPECT_EQ(first->user_id, "user-1");
    EXPECT_FALSE(first->file_info);
    EXPECT_FALSE(first->url_info);
    // The id is new for each call and not derived from the payload, so equal payloads give
    // separate contents.
    EXPECT_NE(first->id, second->id);
}

TEST_F(Preparation, a_file_keeps_its_record_and_gets_its_text) {
    FileInfo info;
    info.id = "file-1";
    info.path = "user-1/file-1/notes.md";
    info.file_name = "notes.md";
    info.mime_type = "text/markdown";
    info.user_id = "user-1";
    // The bytes have to lie under info.path before the preparation runs, because the payload
    // carries only the record and not the file's content.
    ASSERT_TRUE(run(common::storage::store::put_bytes_at(info.path, "# Notes", config_)));
    auto content = prepare(IngestionPayload{IngestionPayload::File{info, "ctx", "cat", "user-1"}});
    ASSERT_TRUE(content) << content.error().display();
    EXPECT_EQ(content->text, "# Notes");
    // Compares the whole record, so a changed path, name, type or owner would show.
    EXPECT_EQ(content->file_info, info);
    EXPECT_FALSE(content->url_info);
    EXPECT_EQ(content->context, std::optional<std::string>("ctx"));
}

TEST_F(Preparation, a_file_failure_comes_back_unchanged) {
    FileInfo info;
    // Only the type is set; there is no path and nothing is stored. The exact text expected below
    // shows that the preparation adds no prefix of its own to the error.
    info.mime_type = "image/gif";
    auto content = prepare(IngestionPayload{IngestionPayload::File{info, "", "cat", "user-1"}});
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().display(), "Not found: image/gif");
}

TEST_F(Preparation, a_page_gives_its_markdown_title_and_screenshot_id) {
    // Has to be in place before the capture starts, so that the checks at the end can tell whether
    // a process or a file of it was left behind.
    testing::PrivateTempDir temp;
    server_.page("/p", "<html><head><title>Otters</title></head><body><article><h1>Otters</h1><p>Otters are "
                       "carnivorous mammals of the subfamily Lutrinae. There are thirteen extant species, all "
                       "semiaquatic, aquatic or marine, with diets based on fish and invertebrates.</p></article>"
                       "</body></html>");
    const std::string url = server_.url("/p");
    auto content = prepare(IngestionPayload{IngestionPayload::Url{url, "seen today", "animals", "user-1"}});
    ASSERT_TRUE(content) << content.error().display();
    ASSERT_TRUE(content->url_info);
    EXPECT_EQ(content->url_info->url, url);
    EXPECT_EQ(content->url_info->title, "Otters");
    EXPECT_FALSE(content->file_info);
    EXPECT_NE(content->text.find("Otters are carnivorous mammals"), std::string::npos);
    auto answer = run(db().query("SELECT * FROM file;"));
    auto rows = take_all<FileInfo>(answer, 0);
    ASSERT_TRUE(rows);
    // The page itself makes no file record. The single row is the screenshot, and its id is the
    // one the content refers to.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(content->url_info->image_id, rows->front().id);
    EXPECT_EQ(temp.processes_naming_it(), 0);
    EXPECT_EQ(temp.leftovers(), std::vector<std::string>{});
}

TEST_F(Preparation, a_refused_address_is_a_validation_error_and_stores_nothing) {
    // A link-local address, which a page capture must not reach. The refusal has to come before a
    // screenshot is recorded, hence the count of 0 below.
    auto content = prepare(IngestionPayload{IngestionPayload::Url{"http://169.254.169.254/latest", "", "c", "user-1"}});
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().kind(), common::AppError::Kind::Validation);
    EXPECT_EQ(file_records(), 0u);
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline::preparation
