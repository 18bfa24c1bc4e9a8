#pragma once
// The pool of local reranking engines that retrieval borrows from. A counting semaphore with one
// permit per engine bounds how many leases are out; checkouts wait in arrival order, without a
// time limit. Engines are handed out in turn by the process-wide NEXT_ENGINE_INDEX, so two leases
// may name one engine; each engine's own lock keeps their model runs apart. Model runs go to the
// pool's own blocking threads and are awaited, so no event loop waits on a model.
// Thread-safe; shared behind a std::shared_ptr.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/utils/config.hpp"
#include "composite_retrieval/reranking/engine.hpp"
#include "composite_retrieval/reranking/fair_semaphore.hpp"

namespace composite_retrieval::reranking {

namespace asio = boost::asio;
using common::Result;

// Counts checkouts (not returns) of every pool of the process; never reset, wraps at its maximum.
inline std::atomic<std::size_t> NEXT_ENGINE_INDEX{0};

// One scored document: its position in the list passed in and the engine's raw score.
struct RerankScore {
    std::size_t index = 0;
    float score = 0.0f;

    bool operator==(const RerankScore&) const = default;
};

// An engine behind its asynchronous lock, with the threads its model runs on.
struct LockedEngine {
    std::unique_ptr<RerankEngine> engine;
    std::shared_ptr<FairSemaphore> lock;        // one permit
    std::shared_ptr<asio::thread_pool> blocking;  // shared by the pool's engines
};

// One engine taken from the pool with one permit of its semaphore. Dropping it returns the
// permit (waking the longest waiter of checkout) and the engine handle.
class RerankerLease {
public:
    RerankerLease(FairSemaphore::Permit permit, std::shared_ptr<LockedEngine> engine)
        : permit_(std::move(permit)), engine_(std::move(engine)) {}
    RerankerLease(RerankerLease&&) noexcept = default;
    RerankerLease& operator=(RerankerLease&&) noexcept = default;

    // Waits for the engine's lock, scores every document against the query on the blocking
    // threads and gives one RerankScore per document, highest score first, equal scores in
    // document order (a NaN score last). The engine's failure, or an answer of the wrong length,
    // is AppError::InternalError with the runner's text; the lease stays usable.
    asio::awaitable<Result<std::vector<RerankScore>>> rerank(std::string_view query,
                                                             std::vector<std::string> documents) const;

    // The engine this lease names (for tests and diagnostics).
    const RerankEngine& engine() const { return *engine_->engine; }

private:
    FairSemaphore::Permit permit_;
    std::shared_ptr<LockedEngine> engine_;
};

class RerankerPool {
public:
    // No pool when reranking is off; else the engines, built in order with the options of
    // resolve_engine_options, each logged at DEBUG as "Creating reranking engine: <i>". An
    // engine that cannot be built is AppError::InternalError with the runner's text.
    static Result<std::shared_ptr<RerankerPool>> maybe_from_config(const common::utils::config::AppConfig& config);

    // A pool over these engines, built in order 0, 1, …; no engine is AppError::Validation
    // "RERANKING_POOL_SIZE must be greater than zero".
    static Result<std::shared_ptr<RerankerPool>> from_engines(std::vector<std::unique_ptr<RerankEngine>> engines);

    // Waits for a permit, then names the engine NEXT_ENGINE_INDEX % size. Abandoning the wait
    // takes no permit.
    asio::awaitable<RerankerLease> checkout() const;

    std::size_t size() const { return engines_.size(); }
    // Permits not lent out now.
    std::size_t available_permits() const { return semaphore_->available(); }

private:
    RerankerPool() = default;

    std::vector<std::shared_ptr<LockedEngine>> engines_;
    std::shared_ptr<FairSemaphore> semaphore_;
};

}  // namespace composite_retrieval::reranking
