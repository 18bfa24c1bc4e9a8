/*
 * Runs one io_context on a thread of its own from construction until destruction, which may happen
 * on that very thread.
 */
#include "io_thread.hpp"

namespace platform::surreal::detail {

IoThread::IoThread()
    : context_(std::make_shared<asio::io_context>(1)), work_(context_->get_executor()),
      thread_([context = context_] { context->run(); }) {}

IoThread::~IoThread() {
    work_.reset();
    context_->stop();
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // it holds the context until run() returns
    } else {
        thread_.join();
    }
}

}  // namespace platform::surreal::detail
