#pragma once
// While a thread resumes a batch of waiters, what they start on a connection (a write of the
// requests they send next) waits for the batch's end, so that a batch's requests leave in one
// write and wake the connection's thread once, not once per request.

#include <functional>
#include <vector>

namespace platform::surreal::detail {

class ResumingBatch {
public:
    ResumingBatch();
    // Runs what was held back, in order; a nested batch leaves it to the outermost.
    ~ResumingBatch();
    ResumingBatch(const ResumingBatch&) = delete;
    ResumingBatch& operator=(const ResumingBatch&) = delete;

    // Holds `work` back to the end of the batch this thread is resuming; false, with `work`
    // untouched, when it resumes none.
    static bool hold(std::move_only_function<void()>& work);

private:
    ResumingBatch* outer_;
    std::vector<std::move_only_function<void()>> held_;
};

}  // namespace platform::surreal::detail
