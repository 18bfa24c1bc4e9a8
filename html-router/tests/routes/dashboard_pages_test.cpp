// The dashboard, its task lists, the Add Content form, the task status stream, file download and
// text content deletion on the real engine; another user's ids answer as missing or refused.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "multipart_body.hpp"
#include "platform/log/testing.hpp"
#include "routes/ingestion/handlers.hpp"
#include "routes/signed_in_pages.hpp"

namespace html_router::testing {
namespace {

using common::storage::types::FileInfo;
using common::storage::types::IngestionPayload;
using common::storage::types::IngestionTask;
using common::storage::types::TaskState;
using common::storage::types::TextChunk;
using common::storage::types::TextContent;
using common::storage::types::UrlInfo;
using platform::http::beast_http::verb;

// Gives the tests below a signed-in user, a database and a temporary data folder that belongs to
// one test. Requests are sent as mine_, whose records are those stored under "u1"; "u2" stands for
// somebody else. The helpers set up state in two ways: submit() and uploaded() go through the real
// form route, while stored_task() and stored_content() write records straight into the database,
// which allows states and owners the form would not produce.
class DashboardPages : public SignedInPages {
protected:
    // mkdtemp overwrites the X characters with the name it created, so the pattern has to be a
    // writable array, not a string literal. data_dir_ is filled before the base SetUp runs, so
    // that app_config() already has the path whenever the base asks for it.
    void SetUp() override {
        char pattern[] = "/tmp/velka-pages-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir_ = pattern;
        SignedInPages::SetUp();
    }
    // If mkdtemp failed, data_dir_ is still empty and remove_all on an empty path removes nothing.
    void TearDown() override { std::filesystem::remove_all(data_dir_); }

    common::utils::config::AppConfig app_config() override {
        common::utils::config::AppConfig config;
        config.data_dir = data_dir_.native();
        return config;
    }

    // The boundary in the header has to be the one multipart_body() writes between the parts,
    // otherwise the server cannot split them. With htmx false the same form goes out as an
    // ordinary browser post, without HX-Request.
    Reply submit(const std::vector<Part>& parts, bool htmx = true) {
        std::vector<Header> headers{{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
        if (htmx) headers.push_back({"HX-Request", "true"});
        return send(verb::post, "/ingress-form", mine_, std::move(headers), multipart_body(parts));
    }

    // Oldest first, so back() is the task queued last. uploaded() and several tests rely on this
    // order to find the task they have just made.
    std::vector<IngestionTask> tasks() { return rows<IngestionTask>("SELECT * FROM ingestion_task ORDER BY created_at;"); }

    // Stores a task without the form, in the given state. The owner goes into both the payload and
    // the task itself, and the state is set before the store, so the record never exists as
    // anything else.
    IngestionTask stored_task(std::string user_id, TaskState state, std::string text = "some text") {
        auto task = IngestionTask::make(IngestionPayload{IngestionPayload::Text{text, "ctx", "cat", user_id}}, user_id);
        task.state = state;
        EXPECT_TRUE(run(db().store_item(task)));
        return task;
    }
    // Stores just the content record. A test that looks at the file's record or bytes has to
    // create them first with uploaded() and pass the result in.
    TextContent stored_content(std::string user_id, std::optional<FileInfo> file = {}, std::optional<UrlInfo> url = {}) {
        auto content = TextContent::make("body text", "ctx", "cat", std::move(file), std::move(url), user_id);
        EXPECT_TRUE(run(db().store_item(content)));
        return content;
    }
    // A file stored through the form, as the user's payload gives it back.
    FileInfo uploaded(const std::string& name, const std::string& bytes) {
        // Sends no text, so the form queues a single file task, and that task is the newest one.
        // It stays queued after the return: while it exists it counts as a user of the file, so
        // tests that want the file free delete tasks().back() first.
        EXPECT_EQ(submit({{"context", "c", {}}, {"category", "k", {}}, {"files", bytes, name}}).status, 200u);
        auto all = tasks();
        const auto* file = std::get_if<IngestionPayload::File>(&all.back().content.value);
        EXPECT_NE(file, nullptr);
        return file ? file->file_info : FileInfo{};
    }

    std::filesystem::path data_dir_;
};

TEST_F(DashboardPages, the_dashboard_of_a_new_user_shows_empty_sections) {
    auto page = send(verb::get, "/", mine_);
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "<title>Velka - Dashboard</title>"));
    EXPECT_TRUE(contains(page.body, "No content found."));
    EXPECT_TRUE(contains(page.body, "Active Tasks"));
    EXPECT_TRUE(contains(page.body, "+0 this week"));
}

// Every task has its own text, so finding or missing that text tells which record was listed. Of
// the three, just the pending one of u1 qualifies: the second is finished and the third belongs to
// u2.
TEST_F(DashboardPages, the_dashboard_shows_only_the_users_own_contents_and_unfinished_tasks) {
    stored_content("u1");
    stored_content("u2");
    stored_task("u1", TaskState::Pending, "mine pending");
    stored_task("u1", TaskState::Succeeded, "mine finished");
    stored_task("u2", TaskState::Pending, "theirs pending");
    auto page = send(verb::get, "/", mine_);
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "mine pending"));
    EXPECT_FALSE(contains(page.body, "mine finished"));
    EXPECT_FALSE(contains(page.body, "theirs pending"));
    EXPECT_FALSE(contains(page.body, "No content found."));
}

// The task is already being processed, and it can still be deleted. With HX-Request the reply is
// the redrawn section, which the page can swap in, and the record is gone from the table rather
// than marked.
TEST_F(DashboardPages, deleting_a_job_answers_the_section_without_it) {
    auto task = stored_task("u1", TaskState::Processing, "going away");
    auto reply = send(verb::delete_, "/jobs/" + task.id, mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(contains(reply.body, "id=\"active_jobs_section\""));
    EXPECT_FALSE(contains(reply.body, "going away"));
    EXPECT_TRUE(tasks().empty());
}

// A queued upload cancelled before it ran goes with its task, unless another content or another
// queued task still needs the same file.
TEST_F(DashboardPages, cancelling_a_queued_file_task_removes_its_file_unless_needed) {
    // One way a file can still be in use at the moment its task is cancelled; kept is the expected
    // outcome for both the record and the bytes on disk.
    struct Case {
        const char* name;
        bool shown_by_content;
        bool queued_twice;
        bool kept;
    };
    for (const auto& c : {Case{"nothing else needs it", false, false, false},
                          Case{"a content shows it", true, false, true},
                          Case{"another queued task reads it", false, true, true}}) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so what the previous case left has to go before files and
        // tasks are counted again. The query holds three statements, and expect_all_ok looks at
        // the result of them all.
        ASSERT_TRUE(common::storage::types::expect_all_ok(
            run(db().query("DELETE ingestion_task; DELETE text_content; DELETE file;"))));
        auto file = uploaded("notes.txt", "bytes of the cancelled upload");
        // Taken before the optional second upload, after which back() would be the other task.
        auto cancelled = tasks().back();
        // The same bytes under another name share one file record: after two uploads and one
        // cancellation the count below is 1, not 2. That is why the remaining task still needs the
        // file.
        if (c.queued_twice) uploaded("again.txt", "bytes of the cancelled upload");
        if (c.shown_by_content) stored_content("u1", file);
        EXPECT_LT(send(verb::delete_, "/jobs/" + cancelled.id, mine_, {{"HX-Request", "true"}}).status, 300u);
        EXPECT_EQ(rows<FileInfo>("SELECT * FROM file;").size(), c.kept ? 1u : 0u);
        // Bytes lie in a folder named after the file id, inside the folder of the user. Checking
        // the disk as well as the table catches a removal that did half the work.
        EXPECT_EQ(std::filesystem::exists(data_dir_ / "u1" / file.id), c.kept);
    }
}

// Both requests get the same status, so the answer does not reveal whether an id exists. The count
// at the end shows that the task of u2 was left alone.
TEST_F(DashboardPages, another_users_job_and_a_missing_one_answer_401_and_stay) {
    auto task = stored_task("u2", TaskState::Pending);
    EXPECT_EQ(send(verb::delete_, "/jobs/" + task.id, mine_).status, 401u);
    EXPECT_EQ(send(verb::delete_, "/jobs/no-such-task", mine_).status, 401u);
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(DashboardPages, the_archive_lists_every_state_with_its_label) {
    EXPECT_TRUE(contains(send(verb::get, "/jobs/archive", mine_).body, "No tasks yet."));
    // A text of 81 characters is shown as 80 followed by an ellipsis, which the last check of this
    // test looks for.
    stored_task("u1", TaskState::Failed, std::string(81, 'x'));
    stored_task("u1", TaskState::DeadLetter);
    stored_task("u2", TaskState::Cancelled);
    auto archive = send(verb::get, "/jobs/archive", mine_);
    EXPECT_EQ(archive.status, 200u);
    // Three tasks are stored but the total is 2, since the cancelled one belongs to u2. For the
    // same reason the word "Cancelled" must not appear. A failed task is labelled "Retrying" here.
    EXPECT_TRUE(contains(archive.body, "2 total"));
    EXPECT_TRUE(contains(archive.body, "Retrying"));
    EXPECT_TRUE(contains(archive.body, "Dead Letter"));
    EXPECT_FALSE(contains(archive.body, "Cancelled"));
    EXPECT_TRUE(contains(archive.body, std::string(80, 'x') + "\u2026"));
}

TEST_F(DashboardPages, the_active_jobs_section_alone_answers_the_refresh) {
    stored_task("u1", TaskState::Pending, "listed here");
    auto reply = send(verb::get, "/active-jobs", mine_);
    EXPECT_EQ(reply.status, 200u);
    // rfind with position 0 can match only at the start, so this is a starts-with test: the reply
    // must be the bare section, with no page around it. The leading newline is part of the
    // expected text. On failure the first 80 characters are printed.
    EXPECT_EQ(reply.body.rfind("\n<section id=\"active_jobs_section\"", 0), 0u) << reply.body.substr(0, 80);
    EXPECT_TRUE(contains(reply.body, "listed here"));
}

TEST_F(DashboardPages, submitted_text_and_files_become_tasks_in_order_with_their_stream_items) {
    // The last part has neither name nor bytes, which is how a browser sends a file input nobody
    // touched. Two tasks are expected: the text first, then a.txt.
    auto reply = submit({{"content", "three", {}}, {"context", "c", {}}, {"category", "k", {}},
                         {"files", "one", "a.txt"}, {"files", "", ""}});
    EXPECT_EQ(reply.status, 200u);
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 2u);  // the untouched file input is not a file
    EXPECT_TRUE(contains(reply.body, "sse-connect=\"/task/status-stream?task_id=" + queued[0].id + "\""));
    EXPECT_TRUE(contains(reply.body, "a.txt"));
    // The reply lists the items in the order of the tasks, text before file.
    EXPECT_LT(reply.body.find("three"), reply.body.find("a.txt"));
}

TEST_F(DashboardPages, a_submission_without_content_or_files_shows_the_form_again) {
    // A content of one character counts as none: "x" brings the message, while "three" is accepted
    // in the test above. The answer is the form with status 200, not an error, and the category
    // typed before is filled in again.
    auto reply = submit({{"content", "x", {}}, {"context", "kept", {}}, {"category", "Cat", {}}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(contains(reply.body, "You need to either add files or content"));
    EXPECT_TRUE(contains(reply.body, "value=\"Cat\""));
    EXPECT_TRUE(tasks().empty());
}

TEST_F(DashboardPages, a_refused_upload_keeps_its_status_and_raises_an_error_toast) {
    // The category is missing here. An htmx request keeps the 400 and its plain message as the
    // body, and also gets the message inside the HX-Trigger header, from which the page raises the
    // toast.
    auto reply = submit({{"content", "three", {}}, {"context", "c", {}}});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, "field 'category' is required");
    EXPECT_TRUE(contains(reply.header("HX-Trigger"), "\"description\":\"field 'category' is required\""));
    // Sent without HX-Request, so the same kind of refusal comes back without the trigger header.
    auto plain = submit({{"context", "c", {}}}, false);
    EXPECT_EQ(plain.status, 400u);
    EXPECT_FALSE(plain.has_header("HX-Trigger"));
}

TEST_F(DashboardPages, a_file_over_the_shells_2_mib_limit_is_accepted) {
    // 2 MiB is 2,097,152 bytes, so 3,000,000 is well over the general limit, and the upload passes
    // only if the form route has a larger one of its own.
    auto reply = submit({{"context", "c", {}}, {"category", "k", {}}, {"files", std::string(3'000'000, 'a'), "big.bin"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(DashboardPages, the_status_stream_of_a_finished_task_closes_after_the_check_mark) {
    auto task = stored_task("u1", TaskState::Succeeded);
    auto reply = send(verb::get, "/task/status-stream?task_id=" + task.id, mine_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
    // A blank line ends an event in the event stream format, so searching for the double newline
    // also checks that the event is complete.
    auto status = reply.body.find("event: status\ndata: Completed\n\n");
    auto stop = reply.body.find("event: stop_loading\ndata: <svg");
    auto update = reply.body.find("event: update_latest_content\ndata: Update latest content\n\n");
    auto close = reply.body.find("event: close_stream\ndata: Stream complete\n\n");
    ASSERT_NE(status, std::string::npos) << reply.body;
    EXPECT_LT(status, stop);
    EXPECT_LT(stop, update);
    EXPECT_LT(update, close);
    // find gives npos, the largest value, for a missing event. In the chain above a missing stop
    // or update fails the comparison that follows it, but a missing close would satisfy update <
    // close, hence this separate check.
    EXPECT_NE(close, std::string::npos);
}

// The worker's moves, made in the database while the page's stream is open: each poll reports
// the state it finds, with the stream's own wording, and only a final state closes it.
TEST_F(DashboardPages, the_status_stream_follows_a_task_through_its_states) {
    auto task = stored_task("u1", TaskState::Pending);
    // Writes the record directly, as parameters of an UPDATE. error_message is touched only when
    // an error is given, so "model timed out" stays in the record during the second Processing
    // step, whose label must not show it.
    auto move_to = [&](const char* state, std::uint32_t attempts, const char* error) {
        platform::surreal::Object params{{"id", task.id}, {"state", std::string(state)},
                                         {"attempts", static_cast<std::int64_t>(attempts)}};
        std::string set = "state = $state, attempts = $attempts";
        if (error) {
            params.append("error", std::string(error));
            set += ", error_message = $error";
        }
        auto moved = run(db().query("UPDATE type::thing('ingestion_task', $id) SET " + set + ";", std::move(params)));
        ASSERT_TRUE(common::storage::types::expect_all_ok(moved));
    };
    // Uses its own connection rather than send(), because the stream has to be read piece by piece
    // while it is open. The session cookie is therefore added by hand.
    auto reader = client();
    reader.write(verb::get, "/task/status-stream?task_id=" + task.id, {{"Cookie", mine_}}, {});
    ASSERT_EQ(reader.read_head().status, 200u);
    // Waits for the first report before anything moves; otherwise the task could leave Pending
    // before the first poll, and that state would never be seen.
    ASSERT_TRUE(contains(reader.read_stream_until("data: Pending\n"), "event: status\ndata: Pending\n\n"));

    const struct {
        const char* state;
        std::uint32_t attempts;
        const char* error;
        const char* label;
    } moves[] = {
        {"Reserved", 1, nullptr, "Reserved (attempt 1 of 3)"},
        {"Processing", 1, nullptr, "Processing (attempt 1 of 3)"},
        {"Failed", 1, "model timed out", "Retry scheduled (attempt 1 of 3): model timed out"},
        {"Processing", 2, nullptr, "Processing (attempt 2 of 3)"},
    };
    // The next move is made only after the label of the current one has arrived. Two moves between
    // polls would hide the first, since a poll reports just the state it finds.
    for (const auto& move : moves) {
        SCOPED_TRACE(move.label);
        move_to(move.state, move.attempts, move.error);
        auto body = reader.read_stream_until(std::string("data: ") + move.label + "\n");
        EXPECT_TRUE(contains(body, std::string("event: status\ndata: ") + move.label + "\n\n"));
        // None of these states is final, Failed included, since a retry follows: the spinner stays
        // and the connection remains open.
        EXPECT_FALSE(contains(body, "stop_loading"));
        EXPECT_FALSE(reader.stream_done());
    }
    // A final state brings the closing events: the label first, then stop_loading, and
    // close_stream at the end.
    move_to("Succeeded", 2, nullptr);
    auto body = reader.read_stream_until("event: close_stream\ndata: Stream complete\n\n");
    EXPECT_LT(body.find("data: Completed\n"), body.find("event: stop_loading"));
    EXPECT_TRUE(contains(body, "event: close_stream\ndata: Stream complete\n\n"));
}

// The list's status line reads differently from the stream's label of the same state.
TEST_F(DashboardPages, the_active_tasks_list_words_each_state) {
    const struct {
        TaskState state;
        const char* line;
    } rows[] = {
        {TaskState::Processing, "Processing, attempt 1 of 3"},
        {TaskState::Reserved, "Reserved, attempt 1 of 3"},
        {TaskState::Failed, "Retry scheduled (attempt 1 of 3): boom"},
        {TaskState::Pending, "Pending"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto task = stored_task("u1", row.state, "listed");
        // Every row gets attempt 1 and the error "boom", whatever its state. The expected lines
        // thus also show what is left out: Pending mentions neither, Processing and Reserved show
        // the attempt, and only Failed shows the error as well.
        auto set = run(db().query("UPDATE type::thing('ingestion_task', $id) SET attempts = 1, error_message = 'boom';",
                                  platform::surreal::Object{{"id", task.id}}));
        ASSERT_TRUE(common::storage::types::expect_all_ok(set));
        auto section = send(verb::get, "/active-jobs", mine_).body;
        // The surrounding span is matched too, so the line must be the whole status text and not
        // merely the start of a longer one.
        EXPECT_TRUE(contains(section, std::string("<span class=\"text-sm font-bold\">") + row.line + "</span>"))
            << section;
        // Leaves the list empty for the next row, so that the section holds just the task under
        // test.
        ASSERT_TRUE(run(db().delete_item<IngestionTask>(task.id)));
    }
}

TEST_F(DashboardPages, status_texts_are_html_escaped) {
    auto task = stored_task("u1", TaskState::DeadLetter);
    task.error_message = "<img src=x onerror=alert(1)>";
    // The message is written to the record as it is, markup included. Escaping is thus expected on
    // the way out: the angle brackets become &lt; and &gt;, while the equals sign and the
    // parentheses stay.
    auto answer = run(db().query("UPDATE type::thing('ingestion_task', $id) SET error_message = $message;",
                                 platform::surreal::Object{{"id", task.id}, {"message", *task.error_message}}));
    auto reply = send(verb::get, "/task/status-stream?task_id=" + task.id, mine_);
    EXPECT_TRUE(contains(reply.body, "data: Failed permanently: &lt;img src=x onerror=alert(1)&gt;\n")) << reply.body;
}

TEST_F(DashboardPages, the_stream_of_another_users_task_or_a_missing_one_is_one_error) {
    auto task = stored_task("u2", TaskState::Pending);
    auto denied = send(verb::get, "/task/status-stream?task_id=" + task.id, mine_);
    // The whole body is compared, so this one error event is all the stream sends: no status comes
    // before it and nothing follows.
    EXPECT_EQ(denied.body,
              "event: error\ndata: Access denied: You do not have permission to view updates for this task.\n\n");
    auto missing = send(verb::get, "/task/status-stream?task_id=%3Cnone%3E", mine_);
    EXPECT_EQ(missing.body, "event: error\ndata: Task with ID &#x27;&lt;none&gt;&#x27; not found.\n\n");
}

TEST_F(DashboardPages, the_stream_of_an_empty_task_id_is_not_found_and_logs_nothing) {
    // Starts capturing before the request, from level info upwards, so an ordinary informational
    // line would fail the test as well.
    platform::log::testing::CaptureSink logs("info");
    auto stream = send(verb::get, "/task/status-stream?task_id=", mine_);
    EXPECT_EQ(stream.body, "event: error\ndata: Task with ID &#x27;&#x27; not found.\n\n");
    // The streamed part is evaluated only when the expectation fails, which means there is at
    // least one event, so front() is never called on an empty list.
    EXPECT_TRUE(logs.events().empty()) << logs.events().front().line;
}

TEST_F(DashboardPages, a_stored_file_downloads_with_its_name_for_its_owner_only) {
    auto file = uploaded("report 2024.pdf", "%PDF-1.4 bytes");
    auto reply = send(verb::get, "/file/" + file.id, mine_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "%PDF-1.4 bytes");
    EXPECT_EQ(reply.header("Content-Type"), "application/pdf");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"report 2024.pdf\"");
    // 31,536,000 seconds are 365 days. "private" keeps the file out of shared caches, which
    // matters because it may be given to its owner only.
    EXPECT_EQ(reply.header("Cache-Control"), "private, max-age=31536000, immutable");
    // Unlike the job routes, this one tells the two refusals apart: 401 for a file of another
    // user, 404 for an id that does not exist.
    EXPECT_EQ(send(verb::get, "/file/" + file.id, theirs_).status, 401u);
    EXPECT_EQ(send(verb::get, "/file/no-such-file", mine_).status, 404u);
}

TEST_F(DashboardPages, a_non_ascii_file_name_is_sent_as_rfc_6266_filename_star) {
    auto file = uploaded("naïve résumé.txt", "text");
    auto reply = send(verb::get, "/file/" + file.id, mine_);
    // Replacement works on bytes, not characters: ï and é take two bytes each in UTF-8, so each
    // becomes two underscores in the plain name. The second form carries the real name, with C3 AF
    // for ï, C3 A9 for é and %20 for the space.
    EXPECT_EQ(reply.header("Content-Disposition"),
              "attachment; filename=\"na__ve r__sum__.txt\"; filename*=UTF-8''na%C3%AFve%20r%C3%A9sum%C3%A9.txt");
}

// A stored name goes into the header only as a printable stand-in and its percent-encoded form:
// no quote, backslash or line break of it can end the value or start another header.
TEST_F(DashboardPages, a_download_name_is_sanitised_for_the_header) {
    // One upload serves all cases. The name is changed in the database instead of being uploaded,
    // so the download is tested with exactly these characters, whatever the form would do with
    // them.
    auto file = uploaded("plain.txt", "bytes");
    // Pairs of stored name and expected header. The encoded form appears only when the plain one
    // had to differ: "plain.txt" goes without it, while the quotes in the second case become
    // underscores and bring it in. A percent sign may stay in the quoted name but is written %25
    // in the encoded one. CR and LF give two underscores, and an empty name leaves no filename at
    // all.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "attachment; filename=\"plain.txt\""},
        {"50% \"off\".txt", "attachment; filename=\"50% _off_.txt\"; filename*=UTF-8''50%25%20%22off%22.txt"},
        {"back\\slash.txt", "attachment; filename=\"back_slash.txt\"; filename*=UTF-8''back%5Cslash.txt"},
        {"two\r\nSet-Cookie: x=1", "attachment; filename=\"two__Set-Cookie: x=1\"; filename*=UTF-8''two%0D%0ASet-Cookie%3A%20x%3D1"},
        {"tab\there\x7f.txt", "attachment; filename=\"tab_here_.txt\"; filename*=UTF-8''tab%09here%7F.txt"},
        {"", "attachment"},
    };
    for (const auto& [name, disposition] : cases) {
        SCOPED_TRACE(name);
        auto renamed = run(db().query("UPDATE type::thing('file', $id) SET file_name = $name;",
                                      platform::surreal::Object{{"id", file.id}, {"name", name}}));
        ASSERT_TRUE(common::storage::types::expect_ok(renamed, 0));
        auto reply = send(verb::get, "/file/" + file.id, mine_);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Disposition"), disposition);
        // The bytes are found whatever the record's name says, so renaming must not affect them.
        EXPECT_EQ(reply.body, "bytes");
    }
}

TEST_F(DashboardPages, deleting_a_content_removes_its_records_and_its_file_when_nothing_else_needs_it) {
    auto file = uploaded("a.txt", "unique bytes");
    // A queued task would keep the file, as the next test shows.
    ASSERT_TRUE(run(db().delete_item<IngestionTask>(tasks().back().id)));  // the task has been worked off
    auto content = stored_content("u1", file);
    // A chunk points to its content by id, so it has to disappear along with it.
    auto chunk = TextChunk::make(content.id, "chunk", std::vector<float>(1536, 0.1f), "u1");
    ASSERT_TRUE(run(db().store_item(chunk)));
    auto reply = send(verb::delete_, "/text-content/" + content.id, mine_, {{"HX-Request", "true"}});
    EXPECT_EQ(reply.status, 200u);
    // The reply is the redrawn list of latest contents, now empty, so the page needs no second
    // request.
    EXPECT_TRUE(contains(reply.body, "id=\"latest_content_section\""));
    EXPECT_TRUE(contains(reply.body, "No content found."));
    EXPECT_TRUE(rows<TextContent>("SELECT * FROM text_content;").empty());
    EXPECT_TRUE(rows<FileInfo>("SELECT * FROM file;").empty());
    EXPECT_EQ(rows<TextChunk>("SELECT * OMIT embedding FROM text_chunk;").size(), 0u);
    // The record and the folder with the bytes must both be gone.
    EXPECT_FALSE(std::filesystem::exists(data_dir_ / "u1" / file.id));
}

TEST_F(DashboardPages, a_file_still_needed_by_another_content_or_a_queued_task_stays) {
    auto file = uploaded("a.txt", "shared bytes");  // its task is still queued
    auto first = stored_content("u1", file);
    // The first content goes but the file stays, held by the queued upload task alone.
    EXPECT_EQ(send(verb::delete_, "/text-content/" + first.id, mine_).status, 200u);
    EXPECT_EQ(rows<FileInfo>("SELECT * FROM file;").size(), 1u);
    // With the task gone, only contents can hold the file. Of the next two, deleting the second
    // leaves the third as its last user, and deleting the third finally frees it.
    ASSERT_TRUE(run(db().delete_item<IngestionTask>(tasks().back().id)));
    auto second = stored_content("u1", file);
    auto third = stored_content("u1", file);
    EXPECT_EQ(send(verb::delete_, "/text-content/" + second.id, mine_).status, 200u);
    EXPECT_EQ(rows<FileInfo>("SELECT * FROM file;").size(), 1u);
    EXPECT_EQ(send(verb::delete_, "/text-content/" + third.id, mine_).status, 200u);
    EXPECT_TRUE(rows<FileInfo>("SELECT * FROM file;").empty());
}

TEST_F(DashboardPages, the_screenshot_of_a_web_capture_goes_with_its_content) {
    auto shot = uploaded("page.png", "png bytes");
    ASSERT_TRUE(run(db().delete_item<IngestionTask>(tasks().back().id)));
    // The content has no file of its own. The screenshot is tied to it merely through the id in
    // the last field of UrlInfo, so deletion has to follow that id too.
    auto content = stored_content("u1", std::nullopt, UrlInfo{"https://example.com/", "Example", shot.id});
    EXPECT_EQ(send(verb::delete_, "/text-content/" + content.id, mine_).status, 200u);
    EXPECT_TRUE(rows<FileInfo>("SELECT * FROM file;").empty());
}

// A failed step leaves the content record, so the user's repeat finds it and finishes the rest.
TEST_F(DashboardPages, a_deletion_whose_file_cannot_be_removed_keeps_the_content_and_a_repeat_finishes_it) {
    namespace fs = std::filesystem;
    auto file = uploaded("a.txt", "unique bytes");
    // Without this the queued task would keep the file, and the deletion would never reach the
    // step that is meant to fail.
    ASSERT_TRUE(run(db().delete_item<IngestionTask>(tasks().back().id)));
    auto content = stored_content("u1", file);
    // The file's folder behind a link: the store refuses to remove anything through it.
    auto folder = data_dir_ / fs::path(file.path).parent_path();
    auto moved = data_dir_ / "moved";
    // The real folder keeps its contents under another name and a link takes its place, so the
    // bytes survive and the obstacle can be undone below.
    fs::rename(folder, moved);
    fs::create_directory_symlink(moved, folder);

    // The failure is reported, and both records are still there. Were the content record removed
    // before the file, the repeat below would have nothing to find.
    EXPECT_EQ(send(verb::delete_, "/text-content/" + content.id, mine_).status, 500u);
    EXPECT_EQ(rows<TextContent>("SELECT * FROM text_content;").size(), 1u);
    EXPECT_EQ(rows<FileInfo>("SELECT * FROM file;").size(), 1u);

    // Removes the link itself, not the folder it points to. It has to go before the rename,
    // because a folder cannot be renamed onto a link.
    fs::remove(folder);
    fs::rename(moved, folder);
    EXPECT_EQ(send(verb::delete_, "/text-content/" + content.id, mine_).status, 200u);
    EXPECT_TRUE(rows<TextContent>("SELECT * FROM text_content;").empty());
    EXPECT_TRUE(rows<FileInfo>("SELECT * FROM file;").empty());
    // The repeat also takes the file's folder away, not just the file in it.
    EXPECT_FALSE(fs::exists(folder));
}

// A captured page's card links only to web addresses (two here) and shows its screenshot only
// when one was kept.
TEST_F(DashboardPages, the_content_card_links_only_web_addresses_and_shows_only_a_kept_screenshot) {
    // Pairs of page address and screenshot id. The scheme counts regardless of case, so HTTPS and
    // http each give a link, while javascript and data give none: four cards, two links.
    const std::pair<std::string, std::string> pages[] = {
        {"javascript:alert(document.cookie)", ""},
        {"data:text/html,<script>alert(1)</script>", ""},
        {"HTTPS://example.com/upper", ""},
        {"http://example.com/plain", "shot-1"},
    };
    for (const auto& [url, image_id] : pages) stored_content("u1", std::nullopt, UrlInfo{url, "Page", image_id});
    auto section = send(verb::get, "/content/recent", mine_);
    ASSERT_EQ(section.status, 200u);
    std::size_t links = 0;
    // Counts the matches. Each search starts one character after the beginning of the last match,
    // otherwise it would find the same one forever.
    for (std::size_t at = 0; (at = section.body.find("aria-label=\"Open source link\"", at)) != std::string::npos; ++at)
        ++links;
    EXPECT_EQ(links, 2u);
    EXPECT_FALSE(contains(section.body, "href=\"javascript:"));
    EXPECT_FALSE(contains(section.body, "href=\"data:"));
    // An empty screenshot id must not produce an image with a bare /file/ address. "shot-1" has no
    // file record in this test: the card goes by the id alone.
    EXPECT_FALSE(contains(section.body, "src=\"/file/\""));
    EXPECT_TRUE(contains(section.body, "src=\"/file/shot-1\""));
}

TEST_F(DashboardPages, another_users_content_answers_401_and_a_missing_one_404_and_nothing_goes) {
    auto content = stored_content("u2");
    // Contents answer differently from jobs: 401 for one that belongs to another user, but 404 for
    // one that does not exist.
    EXPECT_EQ(send(verb::delete_, "/text-content/" + content.id, mine_).status, 401u);
    EXPECT_EQ(send(verb::delete_, "/text-content/no-such-content", mine_).status, 404u);
    EXPECT_EQ(rows<TextContent>("SELECT * FROM text_content;").size(), 1u);
}

TEST_F(DashboardPages, hide_ingress_form_answers_the_add_content_anchor) {
    auto reply = send(verb::get, "/hide-ingress-form", mine_);
    EXPECT_EQ(reply.status, 200u);
    // The fragment is recognised by its length in bytes alone, so a change to its markup that
    // alters the length, whitespace included, needs a new number here.
    EXPECT_EQ(reply.body.size(), 85u);
}

// The status stream polled without a pause, so a client that leaves almost always does so while
// a read of its task is under way.
class RapidStatusStream : public DashboardPages {
protected:
    // Replaces the application's routes with a single one that runs the same event producer with a
    // wait of zero. The whole query string is taken as the task id, and no session is asked for,
    // so the test connects without a cookie. The handler holds its own shared pointer to the
    // state.
    platform::http::Router app_router(std::shared_ptr<const HtmlState> state) override {
        platform::http::Router router;
        router.get("/rapid-status", [state](platform::http::Request& request) -> boost::asio::awaitable<platform::http::Response> {
            co_return routes::task_status_events(std::string(request.query().value_or("")), state,
                                                 std::chrono::milliseconds(0));
        });
        return router;
    }
};

TEST_F(RapidStatusStream, a_client_that_leaves_during_a_read_is_no_database_error) {
    auto task = stored_task("u1", TaskState::Pending);
    // Opened after the task is stored, so just the streams can add to it. Warnings and anything
    // above them are captured.
    platform::log::testing::CaptureSink logs("warn");
    for (int i = 0; i < 20; ++i) {
        auto reader = client();
        reader.write(verb::get, "/rapid-status?" + task.id, {}, {});
        ASSERT_EQ(reader.read_head().status, 200u);
        // Waits for the first status so that polling is known to be running when the client
        // leaves. Where in a read the close falls is a matter of chance, hence the twenty rounds.
        ASSERT_TRUE(contains(reader.read_stream_until("event: status"), "data: Pending"));
        reader.close();
    }
    // Each producer meets its cancel at once; this leaves the last one ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Adds one failure for each captured line, so the report shows them all instead of stopping at
    // the first.
    for (const auto& event : logs.events()) ADD_FAILURE() << event.line;
}

}  // namespace
}  // namespace html_router::testing
