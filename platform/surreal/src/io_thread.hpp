#pragma once
// A thread of one connection's own that runs its reads and writes. On a shared pool every read
// and write that completes is a job that hops to whichever pool thread is free, waking a sleeping
// one each time; on a thread of its own the connection reads and writes with no hand-off, and
// the pool sees only one job per batch of answers (see CallTable).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace platform::surreal::detail {

namespace asio = boost::asio;

class IoThread {
public:
    IoThread();
    // Stops the thread. Handlers still queued are dropped with the context; the last owner may
    // be a handler on the thread itself, which then ends once that handler returns.
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::any_io_executor executor() { return context_->get_executor(); }

private:
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace platform::surreal::detail
