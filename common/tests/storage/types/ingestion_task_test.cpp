// The task record over values alone: a new task, its states, its read, written and template
// forms, and the refusal text of a state change.

#include <gtest/gtest.h>

#include "common/storage/types/ingestion_task.hpp"
#include "storage/types/row_edits.hpp"

namespace common::storage::types {
namespace {

using surreal::Datetime;
using surreal::Object;
using surreal::Value;
using row_edits::with;
using row_edits::without;

// The four values fill text, context, category and user_id in that order. They are the same values
// stored_row nests under its Text key, so the built and the stored side describe one payload.
IngestionPayload text_payload() { return IngestionPayload{IngestionPayload::Text{"Some notes", "ctx", "Work", "u1"}}; }

// Both stamps come from one fixed instant, so results do not depend on the clock. The sha256 is 64
// characters long, the length of a SHA-256 digest written in hex.
FileInfo sample_file() {
    FileInfo file;
    file.id = "f-1";
    file.created_at = Datetime{1735787045, 0}.to_time_point();
    file.updated_at = file.created_at;
    file.sha256 = std::string(64, 'a');
    file.path = "u1/f-1/report.pdf";
    file.file_name = "report.pdf";
    file.mime_type = "application/pdf";
    file.user_id = "u1";
    return file;
}

// The row a stored task gives, with every required field.
Object stored_row() {
    // A payload is stored under a single key that names its variant, here Text, with the variant's
    // own fields one level below. The read cases replace this object to try other variants.
    Object text{{"text", "Some notes"}, {"context", "ctx"}, {"category", "Work"}, {"user_id", "u1"}};
    // The id is a record id of table and key, and a read task is expected to carry just the key,
    // "t-1". The row leaves out locked_at, worker_id and the error fields, which a read must
    // accept as absent.
    return Object{{"id", surreal::RecordId("ingestion_task", "t-1")},
                  {"created_at", Datetime{1735787045, 0}},
                  {"updated_at", Datetime{1735787045, 0}},
                  {"content", Object{{"Text", text}}},
                  {"state", "Pending"},
                  {"user_id", "u1"},
                  {"attempts", 0},
                  {"max_attempts", 3},
                  {"scheduled_at", Datetime{1735787045, 0}},
                  {"lease_duration_secs", 300},
                  {"priority", 0}};
}

// Checks what make fills in by itself when given just a payload and an owner. The retry and lease
// defaults are fixed here as numbers, so changing one in the type has to be matched in this test.
TEST(IngestionTaskRecord, new_task_is_pending_with_defaults_and_one_clock_reading) {
    auto task = IngestionTask::make(text_payload(), "u1");
    // A UUID in text form has 32 hex digits and 4 hyphens, which makes 36 characters.
    EXPECT_EQ(task.id.size(), 36u);
    EXPECT_EQ(task.state, TaskState::Pending);
    EXPECT_EQ(task.attempts, 0u);
    EXPECT_EQ(task.max_attempts, 3u);
    EXPECT_EQ(task.lease_duration_secs, 300);
    EXPECT_EQ(task.priority, 0);
    EXPECT_EQ(task.user_id, "u1");
    EXPECT_EQ(task.content, text_payload());
    // Exact equality holds because make reads the clock once and uses that reading for the three
    // stamps. Separate readings could differ by a tick and make this test fail now and then.
    EXPECT_EQ(task.created_at, task.updated_at);
    EXPECT_EQ(task.scheduled_at, task.created_at);
    // The five optionals are joined with "or", so a single one holding a value is enough to fail
    // the check.
    EXPECT_FALSE(task.locked_at || task.worker_id || task.error_code || task.error_message || task.last_error_at);
    EXPECT_NE(IngestionTask::make(text_payload(), "u1").id, task.id);
}

TEST(IngestionTaskRecord, new_task_stores_no_lock_worker_or_error_fields) {
    auto written = to_stored(IngestionTask::make(text_payload(), "u1"));
    // An empty optional is written as its key with the value NONE, not left out. The test
    // therefore asks first that the key exists and then what it holds.
    for (const char* key : {"locked_at", "worker_id", "error_code", "error_message", "last_error_at"}) {
        SCOPED_TRACE(key);
        // This has to be a fatal check, because the next line dereferences what find returns for
        // the key.
        ASSERT_TRUE(written.as_object()->contains(key));
        EXPECT_TRUE(written.as_object()->find(key)->is_none());
    }
    EXPECT_EQ(*written.as_object()->find("state")->as_text(), "Pending");
    // as_datetime gives null for a value of another type, so this shows that the time is stored as
    // a datetime and not as text.
    EXPECT_NE(written.as_object()->find("scheduled_at")->as_datetime(), nullptr);
}

// Ties a state to the two texts it has: the name kept in the database and the label shown to
// people. They must not be mixed up, since a label is not accepted when a row is read.
struct StateCase {
    TaskState state;
    const char* stored;
    const char* label;
    bool terminal;
};
// The two texts differ in three rows: Succeeded shows as Completed, Failed as Retrying and
// DeadLetter as Dead Letter. Failed is not terminal, because a failed task may still get another
// attempt, while DeadLetter is the end of the line.
constexpr StateCase kStates[] = {
    {TaskState::Pending, "Pending", "Pending", false},
    {TaskState::Reserved, "Reserved", "Reserved", false},
    {TaskState::Processing, "Processing", "Processing", false},
    {TaskState::Succeeded, "Succeeded", "Completed", true},
    {TaskState::Failed, "Failed", "Retrying", false},
    {TaskState::Cancelled, "Cancelled", "Cancelled", true},
    {TaskState::DeadLetter, "DeadLetter", "Dead Letter", true},
};

TEST(TaskStateNames, stored_name_label_and_terminal_of_each_state) {
    for (const auto& row : kStates) {
        SCOPED_TRACE(row.stored);
        EXPECT_EQ(as_str(row.state), row.stored);
        EXPECT_EQ(display_label(row.state), row.label);
        EXPECT_EQ(is_terminal(row.state), row.terminal);
        // Reading the stored name back must give the state it came from, so as_str and from_stored
        // have to be changed together.
        auto read = from_stored<TaskState>(Value(std::string(row.stored)));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, row.state);
    }
}

// Three of these texts are labels of real states and one is a stored name in the wrong case.
// Accepting any of them would let a row hold a state text that as_str never writes.
TEST(TaskStateNames, labels_and_other_cases_are_not_stored_names) {
    for (const char* text : {"Completed", "pending", "Dead Letter", "Retrying"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(from_stored<TaskState>(Value(std::string(text))));
    }
}

TEST(IngestionTaskRecord, can_retry_while_attempts_are_left) {
    struct Case {
        std::uint32_t attempts, max;
        bool retry;
    };
    // The limit itself is excluded: 2 of 3 may retry, 3 of 3 may not. The 4 of 3 row matters
    // because the counts are unsigned, so a check written as max minus attempts would wrap to a
    // huge number and wrongly allow a retry.
    for (auto [attempts, max, retry] : {Case{0, 3, true}, Case{2, 3, true}, Case{3, 3, false}, Case{4, 3, false}}) {
        SCOPED_TRACE(attempts);
        IngestionTask task;
        task.attempts = attempts;
        task.max_attempts = max;
        EXPECT_EQ(task.can_retry(), retry);
    }
}

TEST(IngestionTaskRecord, refusal_names_the_callers_state_and_the_event) {
    struct Case {
        TaskState state;
        const char* event;
        const char* display;
    };
    // The refusal uses the stored name of the state, not its label: a dead letter task gives
    // "DeadLetter -> deadletter", without the blank of "Dead Letter". The event text is passed on
    // unchanged after the arrow.
    const Case cases[] = {
        {TaskState::Reserved, "start_processing", "Validation error: Invalid task transition: Reserved -> start_processing"},
        {TaskState::Processing, "succeed", "Validation error: Invalid task transition: Processing -> succeed"},
        {TaskState::Pending, "fail", "Validation error: Invalid task transition: Pending -> fail"},
        {TaskState::DeadLetter, "deadletter", "Validation error: Invalid task transition: DeadLetter -> deadletter"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.event);
        auto error = invalid_transition(row.state, row.event);
        EXPECT_EQ(error.kind(), AppError::Kind::Validation);
        EXPECT_EQ(error.display(), row.display);
    }
}

// The failure text is a fragment to look for in the error message, so wording around it may change
// without breaking the case.
struct ReadCase {
    const char* name;
    Object row;
    const char* failure;  // null when the row reads
};

TEST(IngestionTaskRecord, reads_stored_rows_by_the_rules) {
    // The cases are edits of this one row, so a failure can be put down to the single field that
    // the case changes.
    auto base = stored_row();
    const ReadCase cases[] = {
        {"a complete row", base, nullptr},
        {"an older row still carrying its status object",
         with(base, "status", Object{{"name", "InProgress"}, {"attempts", 1}}), nullptr},
        {"no error_message", without(base, "error_message"), nullptr},
        {"no priority", without(base, "priority"), "missing field `priority`"},
        {"no scheduled_at", without(base, "scheduled_at"), "missing field `scheduled_at`"},
        {"no lease_duration_secs", without(base, "lease_duration_secs"), "missing field `lease_duration_secs`"},
        {"no content", without(base, "content"), "missing field `content`"},
        {"a label as state", with(base, "state", "Completed"), "unknown variant `Completed`"},
        {"a payload key in lower case", with(base, "content", Object{{"text", Object{}}}), "unknown variant `text`"},
        {"a Url payload without category",
         with(base, "content", Object{{"Url", Object{{"url", "https://a.example/"}, {"context", ""}, {"user_id", "u1"}}}}),
         "missing field `category`"},
        {"negative attempts", with(base, "attempts", -1), "attempts"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = from_stored<IngestionTask>(Value(row.row));
        // A null failure marks a row that must read. Its checks end with continue, so the refusal
        // checks below apply to the other rows alone.
        if (!row.failure) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->id, "t-1");
            EXPECT_FALSE(read->error_message);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(row.failure), std::string::npos) << read.error().message;
    }
}

// Covers the three payload variants, because each has its own set of fields to write and read.
TEST(IngestionTaskRecord, every_payload_round_trips_through_its_stored_form) {
    const IngestionPayload payloads[] = {
        IngestionPayload{IngestionPayload::Url{"https://example.com/", "c", "Web", "u1"}},
        text_payload(),
        IngestionPayload{IngestionPayload::File{sample_file(), "c", "Docs", "u1"}},
    };
    for (const auto& payload : payloads) {
        auto task = IngestionTask::make(payload, "u1");
        // Three optional fields are filled by hand, since make leaves them empty. error_code and
        // last_error_at stay empty, so one round trip covers present and absent optionals
        // together.
        task.locked_at = Datetime{1735787100, 500}.to_time_point();
        task.worker_id = "w";
        task.error_message = "boom";
        auto read = from_stored<IngestionTask>(to_stored(task));
        ASSERT_TRUE(read) << read.error().message;
        // Comparing whole records means a field that is written but not read back, or the reverse,
        // shows up here without a check of its own.
        EXPECT_EQ(*read, task);
    }
}

TEST(IngestionTaskRecord, template_form_keeps_state_names_and_one_key_payloads) {
    auto task = IngestionTask::make(IngestionPayload{IngestionPayload::File{sample_file(), "c", "Docs", "u1"}}, "u1");
    task.state = TaskState::DeadLetter;
    auto value = to_template(task);
    const auto& map = value.as_map();
    std::vector<std::string> keys;
    // The keys are collected in the map's own order and compared as a list, so a moved field fails
    // the test just as a missing one does.
    for (const auto& [key, _] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "content", "state", "user_id",
                                              "attempts", "max_attempts", "scheduled_at", "locked_at",
                                              "lease_duration_secs", "worker_id", "error_code", "error_message",
                                              "last_error_at", "priority"}));
    EXPECT_EQ(map.find("state")->as_string(), "DeadLetter");
    // The template form also keeps the key of an empty optional, so a template can test for none.
    EXPECT_TRUE(map.find("locked_at")->is_none());
    // The payload keeps its one-key shape in templates: the path to a file's name is content,
    // File, file_info, file_name. Templates that show a task depend on these key names.
    const auto& content = map.find("content")->as_map();
    ASSERT_NE(content.find("File"), nullptr);
    EXPECT_EQ(content.find("File")->as_map().find("file_info")->as_map().find("file_name")->as_string(),
              "report.pdf");
}

}  // namespace
}  // namespace common::storage::types
