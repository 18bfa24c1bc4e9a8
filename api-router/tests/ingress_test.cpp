// POST /api/v1/ingress on the real engine: payloads and tasks, files stored once per user, the
// form's refusals, and what the log keeps of a submission.

#include <gtest/gtest.h>

#include "api_app.hpp"
#include "common/storage/types/file_info.hpp"

namespace api_router::testing {
namespace {

using common::storage::types::FileInfo;
using common::storage::types::IngestionPayload;
using common::storage::types::IngestionTask;
using common::storage::types::TaskState;

constexpr std::string_view kSuccess = R"({"status":"success"})";

// Each test starts with user u1 and a working key. tasks() and files() query the database
// directly, so the tests check what was stored and not only what was answered.
class Ingress : public ApiApp {
protected:
    void SetUp() override {
        ApiApp::SetUp();
        // Needs the database that the base set-up provides, so it comes second.
        key_ = user_with_key("u1");
    }

    // The user's tasks in the order they were made.
    std::vector<IngestionTask> tasks(const std::string& user_id = "u1") {
        platform::surreal::Object params{{"user_id", user_id}};
        // Tasks with the same created_at fall back to the order of their ids, so positions are
        // dependable only between tasks made at different times.
        auto answer = run(db().query("SELECT * FROM ingestion_task WHERE user_id = $user_id ORDER BY created_at, id;",
                                     std::move(params)));
        auto rows = common::storage::types::take_all<IngestionTask>(answer, 0);
        // A failed read marks the test as failed here, so the empty list returned below cannot
        // pass for "nothing was queued".
        EXPECT_TRUE(rows) << rows.error().debug();
        return rows ? *rows : std::vector<IngestionTask>{};
    }
    // Covers the files of all users, unlike tasks(). The order by user_id puts u1's file before
    // u2's.
    std::vector<FileInfo> files() {
        auto answer = run(db().query("SELECT * FROM file ORDER BY user_id;"));
        auto rows = common::storage::types::take_all<FileInfo>(answer, 0);
        EXPECT_TRUE(rows) << rows.error().debug();
        return rows ? *rows : std::vector<FileInfo>{};
    }

    std::string key_;
};

// Puts the two required fields in front of the given parts. A case about a missing field has to
// build its form by hand.
std::vector<Part> with_fields(std::vector<Part> parts) {
    parts.insert(parts.begin(), {{"context", "ctx", {}}, {"category", "Work", {}}});
    return parts;
}

TEST_F(Ingress, text_queues_one_pending_text_task) {
    auto reply = ingress(key_, with_fields({{"content", "three or more", {}}}));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, kSuccess);
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].state, TaskState::Pending);
    EXPECT_EQ(queued[0].attempts, 0u);
    EXPECT_EQ(queued[0].max_attempts, 3u);
    // get_if gives null when the payload is of another kind, so the assertion below checks the
    // kind before the fields are read.
    const auto* text = std::get_if<IngestionPayload::Text>(&queued[0].content.value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "three or more");
    EXPECT_EQ(text->context, "ctx");
    EXPECT_EQ(text->category, "Work");
    EXPECT_EQ(text->user_id, "u1");
}

TEST_F(Ingress, a_web_address_queues_a_url_task_in_normalised_form) {
    EXPECT_EQ(ingress(key_, with_fields({{"content", "HTTPS://Example.COM", {}}})).status, 200u);
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 1u);
    const auto* url = std::get_if<IngestionPayload::Url>(&queued[0].content.value);
    ASSERT_NE(url, nullptr);
    // The scheme and host are lowered and the empty path becomes "/".
    EXPECT_EQ(url->url, "https://example.com/");
}

TEST_F(Ingress, content_and_two_files_queue_three_tasks_in_form_order) {
    auto reply = ingress(key_, with_fields({{"content", "a note", {}},
                                            {"files", "first file", "one.txt"},
                                            {"files", "second file", "two.txt"}}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 3u);
    std::vector<std::string> kinds;
    for (const auto& task : queued) {
        if (std::holds_alternative<IngestionPayload::Text>(task.content.value)) kinds.push_back("text");
        if (const auto* file = std::get_if<IngestionPayload::File>(&task.content.value))
            kinds.push_back(file->file_info.file_name);
    }
    // Tasks of one form may share a creation time and then come back by id. Sorting makes the
    // comparison independent of that: it proves which tasks exist, not their sequence.
    std::ranges::sort(kinds);
    EXPECT_EQ(kinds, (std::vector<std::string>{"one.txt", "text", "two.txt"}));
    EXPECT_EQ(files().size(), 2u);
}

// Three uploads of the same bytes, two by u1 and one by u2, must leave two file records but three
// tasks.
TEST_F(Ingress, the_same_file_from_two_users_is_stored_for_each_and_again_only_reused) {
    auto other = user_with_key("u2");
    EXPECT_EQ(ingress(key_, with_fields({{"files", "shared bytes", "report.pdf"}})).status, 200u);
    EXPECT_EQ(ingress(other, with_fields({{"files", "shared bytes", "report.pdf"}})).status, 200u);
    // The name differs from the first upload while the bytes do not, so reuse has to follow the
    // content.
    EXPECT_EQ(ingress(key_, with_fields({{"files", "shared bytes", "again.pdf"}})).status, 200u);
    auto stored = files();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].user_id, "u1");
    EXPECT_EQ(stored[1].user_id, "u2");
    EXPECT_EQ(stored[0].sha256, stored[1].sha256);
    // Equal digests with different paths: each user has a stored copy of their own.
    EXPECT_NE(stored[0].path, stored[1].path);
    EXPECT_EQ(tasks("u1").size(), 2u);
    EXPECT_EQ(tasks("u2").size(), 1u);
    // Index 1 is the later of u1's two requests. The payload is copied because the vector it comes
    // from is gone after this statement.
    auto again = std::get<IngestionPayload::File>(tasks("u1")[1].content.value);
    // The second task points to the record made by the first upload.
    EXPECT_EQ(again.file_info.id, stored[0].id);
}

TEST_F(Ingress, answers_the_parts_statuses_and_bodies) {
    struct Case {
        const char* name;
        std::vector<Part> parts;
        unsigned status;
        std::string body;
    };
    // JSON bodies have the shape of ApiError; the plain ones refuse the form while it is read,
    // before the handler runs. Part names match exactly, so "file" and "Files" do not count as
    // "files", and with both fields missing only context is reported.
    const Case cases[] = {
        {"two bytes of text and no files", with_fields({{"content", "ab", {}}}), 404,
         R"({"error":"No valid content or files provided","status":"error"})"},
        {"only other parts", with_fields({{"file", "x", "a.txt"}, {"Files", "x", "b.txt"}}), 404,
         R"({"error":"No valid content or files provided","status":"error"})"},
        {"no context", {{"category", "c", {}}, {"files", "x", "a.txt"}}, 400, "field 'context' is required"},
        {"neither context nor category", {{"content", "some text", {}}}, 400, "field 'context' is required"},
        {"no category", {{"context", "c", {}}}, 400, "field 'category' is required"},
        {"a files part without a file name", with_fields({{"files", "bytes", ""}}), 400,
         R"({"error":"File name missing in metadata","status":"error"})"},
        {"a file named only a dot", with_fields({{"files", "bytes", "."}}), 400,
         R"({"error":"File name is not usable: .","status":"error"})"},
        {"a file one byte over the limit", with_fields({{"files", std::string(10'000'001, 'x'), "big.bin"}}), 413,
         "field 'files' is larger than 10000000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = ingress(key_, c.parts);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // One check after the loop covers every case, since all of them share a database: no refusal
    // may leave a task or a file behind.
    EXPECT_TRUE(tasks().empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(Ingress, a_body_that_is_not_a_form_is_refused_in_plain_text) {
    // Sent without ingress(), which would add a multipart Content-Type of its own.
    auto reply = client().send(platform::http::beast_http::verb::post, "/api/v1/ingress",
                               {{"X-API-Key", key_}, {"Content-Type", "application/json"}}, R"({"content":"x"})");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "request is malformed (Invalid `boundary` for `multipart/form-data` request)");
}

// The counterpart of the refused file of 10,000,001 bytes: the limit itself is still allowed.
TEST_F(Ingress, a_file_of_exactly_the_limit_is_accepted) {
    auto reply = ingress(key_, with_fields({{"files", std::string(10'000'000, 'x'), "exact.bin"}}));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(Ingress, logs_sizes_names_and_counts_but_never_the_text) {
    // The sink has to exist before the request, and its level must let info through, because the
    // handler logs its summary at that level.
    platform::log::testing::CaptureSink sink("info");
    ASSERT_EQ(ingress(key_, with_fields({{"content", "my private diary", {}}, {"files", "abc", "notes.txt"}})).status,
              200u);
    bool seen = false;
    for (const auto& event : sink.events()) {
        // Stands before the target filter so that the lines of every component are searched for
        // the text, not just the handler's.
        EXPECT_EQ(event.line.find("my private diary"), std::string::npos) << event.line;
        if (event.target != "api_router::routes::ingress") continue;
        seen = true;
        // "my private diary" is 16 bytes long, and the "abc" of notes.txt gives the size 3 below.
        EXPECT_NE(event.message.find("content: Some(16 bytes)"), std::string::npos) << event.message;
        EXPECT_NE(event.message.find("Some(\"notes.txt\"), size: 3"), std::string::npos) << event.message;
        EXPECT_EQ(event.field_text("files"), "1");
    }
    // Without this the test would pass when the handler logged nothing, as the checks in the loop
    // would not run.
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace api_router::testing
