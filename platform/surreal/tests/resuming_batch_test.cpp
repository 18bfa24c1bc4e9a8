// Work held back while a thread resumes a batch of waiters.
#include "resuming_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace platform::surreal::detail {
namespace {

// The closure keeps a reference to `log`, so `log` must outlive a batch that may still run it; the
// tests declare it outside the batch's scope.
std::move_only_function<void()> note(std::string& log, char c) {
    return [&log, c] { log += c; };
}

TEST(ResumingBatch, work_held_during_a_batch_runs_at_its_end_in_order) {
    std::string log;
    {
        ResumingBatch batch;
        for (char c : {'a', 'b', 'c'}) {
            auto work = note(log, c);
            ASSERT_TRUE(ResumingBatch::hold(work));
        }
        // Still empty, so `hold` kept the work and did not run it on the spot.
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(log, "abc");
}

TEST(ResumingBatch, outside_a_batch_nothing_is_held) {
    std::string log;
    auto work = note(log, 'a');
    EXPECT_FALSE(ResumingBatch::hold(work));
    ASSERT_TRUE(work);  // left for the caller to run now
    work();
    EXPECT_EQ(log, "a");
}

TEST(ResumingBatch, a_nested_batch_leaves_its_work_to_the_outermost) {
    std::string log;
    {
        ResumingBatch outer;
        {
            ResumingBatch inner;
            auto work = note(log, 'a');
            ASSERT_TRUE(ResumingBatch::hold(work));
        }
        // `inner` has been destroyed by now, yet the work it took has not run.
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(log, "a");
}

TEST(ResumingBatch, work_run_at_the_end_holds_nothing_back) {
    std::string log;
    {
        ResumingBatch batch;
        // Runs while `batch` is ending. `hold` must refuse there, which logs "a" and leaves
        // `later` to be called directly, giving "ab".
        std::move_only_function<void()> work = [&log] {
            auto later = note(log, 'b');
            log += ResumingBatch::hold(later) ? "held" : "a";
            if (later) later();
        };
        ASSERT_TRUE(ResumingBatch::hold(work));
    }
    EXPECT_EQ(log, "ab");
}

TEST(ResumingBatch, a_batch_holds_only_its_own_threads_work) {
    ResumingBatch batch;
    // Starts true, so the test passes only if the other thread really wrote false.
    bool held_elsewhere = true;
    std::thread other([&] {
        std::move_only_function<void()> work = [] {};
        held_elsewhere = ResumingBatch::hold(work);
    });
    // The join makes the thread's write visible before it is read below.
    other.join();
    EXPECT_FALSE(held_elsewhere);
}

}  // namespace
}  // namespace platform::surreal::detail
