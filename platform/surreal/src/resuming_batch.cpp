#include "resuming_batch.hpp"

#include <utility>

namespace platform::surreal::detail {

namespace {
thread_local ResumingBatch* current = nullptr;
}

ResumingBatch::ResumingBatch() : outer_(current) { current = outer_ ? outer_ : this; }

ResumingBatch::~ResumingBatch() {
    if (outer_) return;
    // What runs here may resume and hold more; it runs now, outside any batch.
    current = nullptr;
    for (auto& work : held_) work();
}

bool ResumingBatch::hold(std::move_only_function<void()>& work) {
    if (!current) return false;
    current->held_.push_back(std::move(work));
    return true;
}

}  // namespace platform::surreal::detail
