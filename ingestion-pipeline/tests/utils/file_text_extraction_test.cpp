// Stored files to text by MIME type, with the bytes in a temporary data directory and the model
// service faked.

#include <gtest/gtest.h>

#include <fstream>

#include "common/storage/store.hpp"
#include "data_dir_test_base.hpp"
#include "common/storage/types/system_settings.hpp"
#include "ingestion_pipeline/utils/file_text_extraction.hpp"
#include "platform/text/base64.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::utils::file_text_extraction {
namespace {

using common::AppError;
using common::storage::types::FileInfo;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace fake_routes = ::testing::fake_routes;

class FileTextExtraction : public ::ingestion_pipeline::testing::DataDirTest {
protected:

    // Writes the bytes and builds the matching record in memory only; extraction takes the record
    // as an argument, so nothing here saves it to the database. For "a.txt" the path is
    // user-1/f-a.txt/a.txt: the same name reuses the same path, and removing user-1 takes the
    // bytes away while the record stays.
    FileInfo stored(std::string name, std::string mime, const std::string& bytes) {
        FileInfo info;
        info.id = "f-" + name;
        info.file_name = name;
        info.mime_type = std::move(mime);
        info.user_id = "user-1";
        info.path = "user-1/" + info.id + "/" + name;
        auto put = run(common::storage::store::put_bytes_at(info.path, bytes, config_));
        EXPECT_TRUE(put);
        return info;
    }
    common::Result<std::string> extract(const FileInfo& info) {
        return run(extract_text_from_file(info, db(), client_, config_));
    }

    // Declared before client_, whose initialiser asks it for its address; members are initialised
    // in declaration order.
    FakeModelService model_;
    platform::openai::Client client_{"test-key", model_.base_url()};
};

TEST_F(FileTextExtraction, text_types_are_read_as_utf8_unchanged) {
    // The generic binary type is read as text too. The sample has spaces at both ends and a last
    // line feed, so any trimming would show.
    for (const char* type : {"text/plain", "text/markdown", "text/x-rust", "application/octet-stream"}) {
        SCOPED_TRACE(type);
        auto text = extract(stored("a.txt", type, "  héllo\nworld \n"));
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, "  héllo\nworld \n");
    }
    auto empty = extract(stored("empty.txt", "text/plain", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST_F(FileTextExtraction, invalid_utf8_and_missing_bytes_are_io_errors) {
    for (const char* type : {"text/plain", "application/octet-stream"}) {
        // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte (0x80 to 0xBF), so the
        // text is refused as a whole rather than repaired.
        auto text = extract(stored("bad.bin", type, "ok \xC3\x28 not"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), AppError::Kind::Io);
    }
    auto info = stored("gone.txt", "text/plain", "x");
    // The record was made while the file existed; now only its path is left, and reading fails
    // with the same kind of error as bad text.
    std::filesystem::remove_all(data_dir_ / "user-1");
    auto gone = extract(info);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), AppError::Kind::Io);
}

TEST_F(FileTextExtraction, other_mime_types_are_not_found_naming_the_type) {
    // The type is compared exactly: upper case or a charset parameter is enough to miss
    // text/plain. Nothing is stored at the path, so a read before the type check would give a
    // different error.
    for (const char* type : {"image/gif", "TEXT/PLAIN", "text/plain; charset=utf-8"}) {
        FileInfo info;
        info.mime_type = type;
        info.path = "user-1/x/a";
        auto text = extract(info);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().display(), std::string("Not found: ") + type);
    }
}

TEST_F(FileTextExtraction, a_record_path_leaving_the_data_directory_is_refused) {
    // The file really exists outside the directory, so the failure comes from the path and not
    // from a missing file. The temporary stream closes at the end of the statement, which writes
    // the text out before extraction.
    std::ofstream(data_dir_.parent_path() / "velka-outside.txt") << "outside";
    FileInfo info;
    info.mime_type = "text/plain";
    info.path = "../velka-outside.txt";
    auto text = extract(info);
    // Removed before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the file behind.
    std::filesystem::remove(data_dir_.parent_path() / "velka-outside.txt");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppError::Kind::File);
}

TEST_F(FileTextExtraction, an_image_is_described_from_a_data_url_of_its_own_type) {
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("A cat on a mat."));
    auto text = extract(stored("cat.jpg", "image/jpeg", "\xFF\xD8\xFFjpegbytes"));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "A cat on a mat.");
    auto settings = run(common::storage::types::SystemSettings::get_current(db()));
    ASSERT_TRUE(settings);
    auto body = nlohmann::json::parse(model_.requests_to(fake_routes::kChat).at(0).body);
    EXPECT_EQ(body["model"], settings->image_processing_model);
    auto parts = body["messages"][0]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["type"], "text");
    EXPECT_EQ(parts[0]["text"], settings->image_processing_prompt);
    EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64," + platform::text::base64_encode("\xFF\xD8\xFFjpegbytes"));
    EXPECT_EQ(parts[1]["image_url"]["detail"], "high");
    EXPECT_EQ(body.size(), 2u);  // model and messages only
}

TEST_F(FileTextExtraction, an_image_answer_without_a_description_is_an_llm_parsing_failure) {
    // One answer for each pass of the loop: a reply with no choices, then a choice whose content
    // is null.
    model_.script(fake_routes::kChat, ScriptedAnswer::chat_zero_choices());
    model_.script(fake_routes::kChat, ScriptedAnswer::chat_null_content());
    for (int i = 0; i < 2; ++i) {
        auto text = extract(stored("p.png", "image/png", "\x89PNG"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), AppError::Kind::LLMParsing);
    }
}

TEST_F(FileTextExtraction, audio_is_transcribed_under_its_own_file_name) {
    auto text = extract(stored("talk.mp3", "audio/mpeg", "ID3audio"));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "This is a short transcription.");
    auto request = model_.requests_to(fake_routes::kTranscriptions).at(0);
    // Without this flag a request that had no file part would pass, as the checks inside the loop
    // would never run.
    bool file_part = false;
    for (const auto& part : request.parts)
        if (part.name == "file") {
            file_part = true;
            EXPECT_EQ(part.file_name, "talk.mp3");
            EXPECT_EQ(part.data, "ID3audio");
        }
    EXPECT_TRUE(file_part);
}

TEST_F(FileTextExtraction, a_failed_transcription_is_a_processing_error) {
    model_.script(fake_routes::kTranscriptions, ScriptedAnswer::error(500, "speech model down"));
    auto text = extract(stored("talk.wav", "audio/wav", "RIFF"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "Ingestion Processing error: Audio transcription failed: speech model down");
    auto info = stored("gone.ogg", "audio/ogg", "x");
    // Missing audio bytes surface as a transcription failure, not as the Io error that text files
    // give.
    std::filesystem::remove_all(data_dir_ / "user-1");
    auto gone = extract(info);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().display().starts_with("Ingestion Processing error: Audio transcription failed: "));
}

TEST_F(FileTextExtraction, without_settings_images_and_audio_fail_before_reading) {
    auto image = stored("p.png", "image/png", "\x89PNG");
    auto audio = stored("a.flac", "audio/flac", "fLaC");
    // Both files are in place before the settings go, so the missing settings are the only cause
    // of failure.
    ASSERT_TRUE(run(db().query("DELETE system_settings;")));
    for (const auto& info : {image, audio}) {
        auto text = extract(info);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().display(), "Not found: System settings not found");
    }
    EXPECT_TRUE(model_.requests().empty());
}

}  // namespace
}  // namespace ingestion_pipeline::utils::file_text_extraction
