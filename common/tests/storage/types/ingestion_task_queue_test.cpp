// The task queue on the real engine: creating, claiming in order, leases and takeovers, every
// state change and its refusals, racing workers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "common/storage/types/ingestion_task.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using namespace std::chrono_literals;
using surreal::Object;

// The lease passed to every claim here. The ages of 299, 300 and 301 seconds used below sit around
// it and have to move with it.
constexpr auto kLease = 300s;

IngestionPayload text_payload(std::string text = "Some notes") {
    return IngestionPayload{IngestionPayload::Text{std::move(text), "ctx", "Work", "u1"}};
}

class TaskQueue : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    // Stores a task made with `adjust` applied.
    IngestionTask add(std::function<void(IngestionTask&)> adjust = {}) {
        // The task starts from the defaults of make, and adjust then changes fields directly. That
        // puts rows into states which would otherwise take several claims and failures to reach.
        auto task = IngestionTask::make(text_payload(), "u1");
        if (adjust) adjust(task);
        // The inner value is empty when the store succeeded as a call but gave no row, so both
        // levels are checked.
        auto stored = run(db().store_item(task));
        EXPECT_TRUE(stored && *stored) << (stored ? "no row" : stored.error().display());
        return task;
    }

    // The time is a parameter so that tests can let leases run out without waiting. An empty
    // result means that nothing was ready. A database error also comes back empty, but it has
    // failed the test by then.
    std::optional<IngestionTask> claim(std::string worker, Timestamp now = utc_now()) {
        auto claimed = run(IngestionTask::claim_next_ready(db(), std::move(worker), now, kLease));
        EXPECT_TRUE(claimed) << claimed.error().display();
        return claimed ? *claimed : std::nullopt;
    }

    // The row must exist, since it is dereferenced. Tests that expect a missing row call get_item
    // themselves.
    IngestionTask stored(const std::string& id) {
        auto row = run(db().get_item<IngestionTask>(id));
        EXPECT_TRUE(row && *row);
        return **row;
    }

    // The stored row as the database has it, to see which keys it lacks.
    Object raw(const std::string& id) {
        Object params{{"id", id}};
        // ONLY makes the statement give the single row itself and not an array with one element,
        // so the value can be taken as an object below.
        auto answer = run(db().query("SELECT * FROM ONLY type::thing('ingestion_task', $id)", std::move(params)));
        auto value = statement_value(answer, 0);
        EXPECT_TRUE(value);
        // Returns a copy, because the answer that owns the object ends with this function.
        return *(*value)->as_object();
    }
};

TEST_F(TaskQueue, a_submission_is_queued_whole_in_order) {
    auto tasks = run(IngestionTask::create_all_and_add_to_db({text_payload("one"), text_payload("two")}, "u1", db()));
    ASSERT_TRUE(tasks) << tasks.error().debug();
    ASSERT_EQ(tasks->size(), 2u);
    for (const auto& task : *tasks) {
        // What the caller gets back must equal the row, so the returned tasks can be used without
        // reading them again.
        EXPECT_EQ(stored(task.id), task);
        EXPECT_EQ(task.state, TaskState::Pending);
    }
    EXPECT_NE((*tasks)[0].id, (*tasks)[1].id);
}

TEST_F(TaskQueue, a_refused_task_leaves_none_of_its_submission_stored) {
    // The added assertion lets the database accept the first task and refuse the second. If the
    // tasks were stored one by one, the first would remain. The empty table at the end shows that
    // they stand or fall together.
    auto refuse = run(db().query("DEFINE FIELD OVERWRITE content ON ingestion_task TYPE object ASSERT "
                                 "$value.Text.text != 'refused';"));
    ASSERT_TRUE(expect_ok(refuse, 0)) << expect_ok(refuse, 0).error().debug();
    auto tasks = run(IngestionTask::create_all_and_add_to_db({text_payload("kept?"), text_payload("refused")}, "u1", db()));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().kind(), AppError::Kind::Database);
    auto all = run(db().select_all<IngestionTask>());
    ASSERT_TRUE(all) << all.error().debug();
    EXPECT_TRUE(all->empty());
}

TEST_F(TaskQueue, create_and_add_to_db_stores_the_task_as_made) {
    auto made = run(IngestionTask::create_and_add_to_db(text_payload(), "u1", db()));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(stored(made->id), *made);
    auto row = raw(made->id);
    // Unset optional fields must be missing from the row altogether. A key that held a null would
    // still be found by contains and fail here.
    for (const char* key : {"locked_at", "worker_id", "error_code", "error_message", "last_error_at"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.contains(key));
    }
}

TEST_F(TaskQueue, claim_gives_none_when_nothing_is_ready) {
    EXPECT_FALSE(claim("w1"));
    // Each task from here on is held back for its own reason: this one is not due for another
    // hour, the next has a lease only 10 seconds old, the failed one has used its three attempts,
    // and the last two are finished.
    add([](auto& t) { t.scheduled_at = utc_now() + 1h; });
    auto held = add([](auto& t) {
        t.state = TaskState::Processing;
        t.attempts = 1;
        t.worker_id = "w0";
        t.locked_at = utc_now() - 10s;
    });
    add([](auto& t) {
        t.state = TaskState::Failed;
        t.attempts = 3;
    });
    add([](auto& t) { t.state = TaskState::Succeeded; });
    add([](auto& t) { t.state = TaskState::Cancelled; });
    EXPECT_FALSE(claim("w1"));
    // A claim that finds nothing must leave the current holder's row as it was.
    EXPECT_EQ(stored(held.id).worker_id, "w0");
}

// Each task would lose by the rule after the one it wins by. The urgent one is due last, the one
// scheduled earlier was created later than its two rivals, and the last two differ only in
// created_at. The later one of that pair is stored first, so insertion order cannot give the
// expected result.
TEST_F(TaskQueue, claim_order_is_priority_then_scheduled_then_created) {
    // An hour back, so that even the task at base + 10s is already due.
    auto base = utc_now() - 1h;
    auto later_created = add([&](auto& t) {
        t.scheduled_at = base;
        t.created_at = base + 2s;
    });
    auto earlier_created = add([&](auto& t) {
        t.scheduled_at = base;
        t.created_at = base + 1s;
    });
    auto earlier_scheduled = add([&](auto& t) {
        t.scheduled_at = base - 1s;
        t.created_at = base + 5s;
    });
    auto urgent = add([&](auto& t) {
        t.scheduled_at = base + 10s;
        t.priority = 5;
    });
    std::vector<std::string> order;
    // A claimed task is under a fresh lease, so each further claim has to move on to the next one
    // in the order.
    for (int i = 0; i < 4; ++i) order.push_back(claim("w" + std::to_string(i))->id);
    EXPECT_EQ(order, (std::vector{urgent.id, earlier_scheduled.id, earlier_created.id, later_created.id}));
}

TEST_F(TaskQueue, first_claim_reserves_and_counts_an_attempt) {
    auto task = add();
    auto now = utc_now();
    auto claimed = claim("w1", now);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, task.id);
    EXPECT_EQ(claimed->state, TaskState::Reserved);
    EXPECT_EQ(claimed->attempts, 1u);
    EXPECT_EQ(claimed->worker_id, "w1");
    // The expected time takes the same way through surreal::Datetime as the stored one, so that
    // both sides have the form the database keeps.
    EXPECT_EQ(claimed->locked_at, surreal::Datetime::from_time_point(now).to_time_point());
    EXPECT_EQ(claimed->updated_at, claimed->locked_at);
    EXPECT_EQ(claimed->lease_duration_secs, 300);
    // The claim returns the row as it is after the change, not as it was found.
    EXPECT_EQ(stored(task.id), *claimed);
}

// Two of three attempts are used, so one is left and the claim brings the count to 3. A task that
// failed with 3 is not offered again, as shown above.
TEST_F(TaskQueue, failed_task_with_attempts_left_is_claimed_again) {
    auto task = add([](auto& t) {
        t.state = TaskState::Failed;
        t.attempts = 2;
        t.error_message = "earlier";
    });
    auto claimed = claim("w1");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->attempts, 3u);
    EXPECT_EQ(claimed->state, TaskState::Reserved);
}

// The lease ends at exactly its length: an age of 300 seconds is taken over and 299 is not.
// Reserved and Processing follow the same rule, so a worker that dies between claiming and
// starting does not block its task.
TEST_F(TaskQueue, lapsed_lease_is_taken_over_at_its_length_and_not_before) {
    struct Case {
        TaskState state;
        std::chrono::seconds age;
        bool taken;
    };
    const Case cases[] = {{TaskState::Processing, 300s, true},
                          {TaskState::Processing, 299s, false},
                          {TaskState::Reserved, 300s, true},
                          {TaskState::Reserved, 299s, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << as_str(row.state) << " " << row.age.count() << " s");
        // Without this, a row left by the previous case could be claimed in place of the new one.
        run(db().query("DELETE ingestion_task"));
        // The same instant is used for locked_at and for the claim, which makes the age exact.
        // Reading the clock twice could push 299 seconds up to 300.
        auto now = utc_now();
        auto task = add([&](auto& t) {
            t.state = row.state;
            t.attempts = 1;
            t.worker_id = "crashed";
            t.locked_at = now - row.age;
            // Long overdue, so that only the lease decides whether the task can be taken.
            t.scheduled_at = now - 1h;
        });
        auto claimed = claim("w2", now);
        ASSERT_EQ(claimed.has_value(), row.taken);
        if (!row.taken) continue;
        EXPECT_EQ(claimed->id, task.id);
        EXPECT_EQ(claimed->worker_id, "w2");
        EXPECT_EQ(claimed->state, TaskState::Reserved);
        EXPECT_EQ(claimed->attempts, 2u);  // the takeover counts
    }
}

TEST_F(TaskQueue, lapsed_task_without_attempts_left_is_dead_lettered_and_the_next_one_claimed) {
    auto now = utc_now();
    // Priority 9 puts this task ahead of the other, so the claim must deal with it first. Its
    // lease ran out one second ago and all three attempts are used, so it cannot be handed out
    // again.
    auto exhausted = add([&](auto& t) {
        t.state = TaskState::Processing;
        t.attempts = 3;
        t.worker_id = "crashed";
        t.locked_at = now - 301s;
        t.scheduled_at = now - 1h;
        t.priority = 9;
    });
    auto next = add([&](auto& t) { t.scheduled_at = now - 1h; });
    std::vector<IngestionTask> reported;
    // The last argument collects the tasks given up on the way, while the return value is the task
    // actually claimed. One call can therefore change several rows.
    auto claimed = run(IngestionTask::claim_next_ready(db(), "w2", now, kLease, &reported));
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, next.id);
    auto given_up = stored(exhausted.id);
    ASSERT_EQ(reported.size(), 1u) << "the claim tells which task it gave up";
    EXPECT_EQ(reported[0], given_up);
    EXPECT_EQ(given_up.state, TaskState::DeadLetter);
    // Giving up is not another attempt, so the count stays at 3.
    EXPECT_EQ(given_up.attempts, 3u);
    EXPECT_EQ(given_up.error_message, "Lease expired after the last attempt");
    EXPECT_FALSE(given_up.worker_id);
    EXPECT_FALSE(given_up.locked_at);
}

TEST_F(TaskQueue, task_that_crashed_its_worker_three_times_ends_dead_letter) {
    auto task = add();
    auto now = utc_now();
    // The attempts count 1, 2, 3 over the loop. The fourth claim finds the lease run out and no
    // attempts left, so it dead-letters the task and returns nothing.
    for (int crash = 1; crash <= 3; ++crash) {
        SCOPED_TRACE(crash);
        auto claimed = claim("worker-" + std::to_string(crash), now);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->attempts, static_cast<std::uint32_t>(crash));
        // This must stamp the lock with the real time. The claim time lies 301 seconds ahead from
        // the second round on, and if that stayed in the row the next claim would find a lease
        // still running.
        auto processing = run(claimed->mark_processing(db()));
        ASSERT_TRUE(processing) << processing.error().display();
        // The worker dies here; the next worker comes after the lease has run out.
        now = utc_now() + kLease + 1s;
    }
    EXPECT_FALSE(claim("worker-4", now));
    auto last = stored(task.id);
    EXPECT_EQ(last.state, TaskState::DeadLetter);
    EXPECT_EQ(last.attempts, 3u);
    // Dead letter is final: waiting another hour does not make the task claimable.
    EXPECT_FALSE(claim("worker-5", now + 1h));
}

TEST_F(TaskQueue, one_attempt_runs_through_processing_to_success_and_clears_old_errors) {
    // The task starts with errors from an earlier attempt, because a fresh one would have nothing
    // to clear and the check at the end would prove nothing.
    add([](auto& t) {
        t.state = TaskState::Failed;
        t.attempts = 1;
        t.error_code = "E1";
        t.error_message = "earlier";
        t.last_error_at = utc_now() - 1min;
    });
    auto claimed = claim("w1");
    ASSERT_TRUE(claimed);
    auto processing = run(claimed->mark_processing(db()));
    ASSERT_TRUE(processing) << processing.error().display();
    EXPECT_EQ(processing->state, TaskState::Processing);
    // Starting the work renews the lock. The comparison allows equal times, since both stamps may
    // fall on the same tick.
    EXPECT_GE(processing->locked_at, claimed->locked_at);
    auto done = run(processing->mark_succeeded(db()));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->state, TaskState::Succeeded);
    EXPECT_EQ(done->scheduled_at, done->updated_at);
    auto row = raw(done->id);
    // Success removes the lock and the old errors as keys and does not set them to null.
    for (const char* key : {"locked_at", "worker_id", "error_code", "error_message", "last_error_at"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.contains(key));
    }
}

TEST_F(TaskQueue, failing_schedules_a_retry_and_keeps_the_error) {
    add();
    // The claimed task is a temporary here, but it lives until run has finished with the coroutine
    // that was started on it. Splitting the call so that the awaitable outlives the task would
    // leave it dangling.
    auto processing = run(claim("w1")->mark_processing(db()));
    ASSERT_TRUE(processing);
    auto failed = run(processing->mark_failed(TaskErrorInfo{std::nullopt, "Processing error: boom"}, 30s, db()));
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(failed->state, TaskState::Failed);
    // Exactly 30 seconds, not roughly, which holds only if both times are set from one reading of
    // the clock.
    EXPECT_EQ(failed->scheduled_at - *failed->last_error_at, 30s);
    EXPECT_EQ(failed->error_message, "Processing error: boom");
    auto row = raw(failed->id);
    // The lock is released at once, so the retry depends on scheduled_at and not on the lease.
    // error_code is absent because the error was given without one.
    for (const char* key : {"locked_at", "worker_id", "error_code"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.contains(key));
    }
    EXPECT_FALSE(claim("w2"));  // not before its retry time
    EXPECT_TRUE(claim("w2", utc_now() + 31s));
}

TEST_F(TaskQueue, a_retry_delay_the_timestamp_cannot_hold_becomes_thirty_seconds) {
    // The first delay is too large to be added to a timestamp and the second is negative. Both
    // fall back to 30 seconds, so a bad delay neither refuses the change nor loses the error.
    for (auto delay : {std::chrono::milliseconds::max(), std::chrono::milliseconds(-5)}) {
        SCOPED_TRACE(delay.count());
        run(db().query("DELETE ingestion_task"));
        add();
        auto processing = run(claim("w1")->mark_processing(db()));
        ASSERT_TRUE(processing);
        auto failed = run(processing->mark_failed(TaskErrorInfo{"E", "boom"}, delay, db()));
        ASSERT_TRUE(failed) << failed.error().display();
        EXPECT_EQ(failed->scheduled_at - *failed->last_error_at, 30s);
        EXPECT_EQ(failed->error_code, "E");
    }
}

TEST_F(TaskQueue, dead_letter_is_one_step_from_the_workers_processing_task) {
    add();
    auto processing = run(claim("w1")->mark_processing(db()));
    ASSERT_TRUE(processing);
    // Goes straight from Processing, without a Failed state in between and with attempts still
    // left, for errors that a retry would not help.
    auto dead = run(processing->mark_dead_letter(TaskErrorInfo{std::nullopt, "Validation error: bad"}, db()));
    ASSERT_TRUE(dead) << dead.error().display();
    EXPECT_EQ(dead->state, TaskState::DeadLetter);
    EXPECT_EQ(dead->error_message, "Validation error: bad");
    EXPECT_EQ(dead->scheduled_at, dead->updated_at);
    EXPECT_FALSE(dead->worker_id);
    // Two attempts were still unused, so it is the state alone that keeps the task from being
    // claimed.
    EXPECT_FALSE(claim("w2", utc_now() + 1h));
}

TEST_F(TaskQueue, refused_changes_name_the_callers_state_and_change_nothing) {
    auto pending = add();
    // Each refusal has to be a Validation error and carry the state and the event's name in the
    // exact words given.
    auto refused = [&](Result<IngestionTask> result, const char* text) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(*result.error().message(), text);
    };
    refused(run(pending.mark_processing(db())), "Invalid task transition: Pending -> start_processing");
    refused(run(pending.mark_failed(TaskErrorInfo{{}, "x"}, 0s, db())), "Invalid task transition: Pending -> fail");
    refused(run(pending.mark_succeeded(db())), "Invalid task transition: Pending -> succeed");
    refused(run(pending.mark_dead_letter(TaskErrorInfo{{}, "x"}, db())), "Invalid task transition: Pending -> deadletter");
    refused(run(pending.renew_lease(db())), "Invalid task transition: Pending -> renew_lease");
    // Five refused changes later the row still equals the task as it was made, updated_at
    // included.
    EXPECT_EQ(stored(pending.id), pending);

    // A reserved copy whose stored row is already processing.
    auto reserved = claim("w1");
    ASSERT_TRUE(run(reserved->mark_processing(db())));
    // The caller's copy says Reserved, which would allow this step, but the row has already moved
    // on. The stored state decides, while the message names the state of the copy.
    refused(run(reserved->mark_processing(db())), "Invalid task transition: Reserved -> start_processing");
}

TEST_F(TaskQueue, worker_that_lost_its_task_is_refused_and_the_new_holder_keeps_it) {
    add();
    auto first = run(claim("w1")->mark_processing(db()));
    ASSERT_TRUE(first);
    // The claim time lies one second beyond the first worker's lease, so the second worker takes
    // the task over while the first still holds a copy that says Processing.
    auto second = claim("w2", utc_now() + kLease + 1s);
    ASSERT_TRUE(second);
    auto late = run(first->mark_succeeded(db()));
    ASSERT_FALSE(late);
    // The message speaks of Processing, the state in the late worker's copy, although the row is
    // Reserved for w2 by now.
    EXPECT_EQ(*late.error().message(), "Invalid task transition: Processing -> succeed");
    // Renewing is refused as well, so a worker that keeps its lease alive during a long run learns
    // here that it has lost the task.
    EXPECT_FALSE(run(first->renew_lease(db())));
    auto row = stored(second->id);
    EXPECT_EQ(row.worker_id, "w2");
    EXPECT_EQ(row.state, TaskState::Reserved);
}

TEST_F(TaskQueue, renewing_the_lease_keeps_a_long_run_from_being_taken_over) {
    add();
    auto processing = run(claim("w1")->mark_processing(db()));
    ASSERT_TRUE(processing);
    auto renewed = run(processing->renew_lease(db()));
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_GE(*renewed->locked_at, *processing->locked_at);
    EXPECT_EQ(renewed->state, TaskState::Processing);
    // 299 seconds after the renewal, one second before the renewed lease would run out.
    EXPECT_FALSE(claim("w2", *renewed->locked_at + kLease - 1s));
}

// A change must only touch a row that exists. If it wrote the whole task back, a worker finishing
// late would bring a deleted task back to life.
TEST_F(TaskQueue, a_deleted_task_is_refused_and_not_recreated) {
    add();
    auto processing = run(claim("w1")->mark_processing(db()));
    ASSERT_TRUE(processing);
    ASSERT_TRUE(run(db().delete_item<IngestionTask>(processing->id)));
    EXPECT_FALSE(run(processing->mark_succeeded(db())));
    EXPECT_FALSE(run(db().get_item<IngestionTask>(processing->id)).value());
}

TEST_F(TaskQueue, an_unreadable_row_fails_the_claim_as_a_database_error) {
    add([](auto& t) { t.scheduled_at = utc_now() - 1h; });
    // The new content has the text but lacks the context, category and user_id a Text payload
    // needs, so the row is ready to be claimed but cannot be read as a task.
    run(db().query("UPDATE ingestion_task SET content = {Text: {text: 'x'}}"));
    auto claimed = run(IngestionTask::claim_next_ready(db(), "w1", utc_now(), kLease));
    // The error reaches the caller and is not reported as an empty queue, which would look as if
    // there were no work.
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), AppError::Kind::Database);
}

// Many workers claim at once, each as often as it can; no task may be handed to two of them.
TEST_F(TaskQueue, racing_workers_never_hold_one_task) {
    // Twice as many tasks as workers, so that workers come back for more while others are still
    // claiming.
    constexpr int kTasks = 12;
    constexpr int kWorkers = 6;
    for (int i = 0; i < kTasks; ++i) add();

    // The name is taken by value so that it lives in the coroutine's own frame. The captured this
    // is reached through the lambda object, which stays in the test body until the race is over.
    auto worker = [this](std::string name) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> held;
        // Only failed claims count towards the 50, so a worker may hold as many tasks as it can
        // get but cannot go round forever when claims keep failing.
        for (int failures = 0; failures < 50;) {
            auto claimed = co_await IngestionTask::claim_next_ready(db(), name, utc_now(), kLease);
            if (!claimed) {
                ++failures;  // a write conflict with another claim; try again as the worker would
                continue;
            }
            // An empty answer ends the worker for good. Leases of 300 seconds do not run out
            // during the race, so no claimed task becomes free again.
            if (!*claimed) break;
            held.push_back((*claimed)->id);
        }
        co_return held;
    };
    auto race = [&]() -> asio::awaitable<std::vector<std::vector<std::string>>> {
        auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, worker(""), asio::deferred));
        // Op is named through decltype, which does not evaluate the call, so worker("") never
        // runs. The deferred spawns stored here start only when the group is awaited, so that the
        // workers set off together.
        std::vector<Op> ops;
        for (int w = 0; w < kWorkers; ++w)
            ops.push_back(asio::co_spawn(executor, worker("w" + std::to_string(w)), asio::deferred));
        // wait_for_all lets every worker finish and cancels none. The results come in the order of
        // ops and not of completion, so held[w] belongs to worker w. The order of completion is
        // given apart.
        auto [order, thrown, held] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        co_return held;
    };
    auto held = run(race());

    std::map<std::string, std::string> holder;
    for (int w = 0; w < kWorkers; ++w) {
        for (const auto& id : held[w]) {
            // emplace leaves an existing entry alone and returns it, so for an id seen twice the
            // message can name the first holder beside the second.
            auto [it, fresh] = holder.emplace(id, "w" + std::to_string(w));
            EXPECT_TRUE(fresh) << "task " << id << " handed to " << it->second << " and w" << w;
        }
    }
    // With the duplicates ruled out above, 12 entries mean that each task was handed out exactly
    // once and none was left behind.
    EXPECT_EQ(holder.size(), static_cast<std::size_t>(kTasks));
    // The database must agree with what the workers were told, so a claim that was answered but
    // then overwritten by another shows up here.
    for (const auto& [id, name] : holder) EXPECT_EQ(stored(id).worker_id, name) << id;
}

}  // namespace
}  // namespace common::storage::types
