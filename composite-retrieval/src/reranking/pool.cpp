/*
 * Shares a fixed set of reranking engines among coroutines. `checkout` waits for a permit and
 * pairs it with the next engine in turn; `rerank` on that lease takes the engine's own lock,
 * scores on the blocking threads and returns document positions, best first. Permits bound how
 * many leases exist at once, while the lock keeps each engine to one run at a time.
 */
#include "composite_retrieval/reranking/pool.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "composite_retrieval/scoring.hpp"
#include "platform/async/spawn_child.hpp"

namespace composite_retrieval::reranking {
namespace {

using common::AppError;

using Scored = std::expected<std::vector<float>, std::string>;

asio::awaitable<Scored> run_model(std::shared_ptr<LockedEngine> engine, std::string query,
                                  std::vector<std::string> documents) {
    co_return engine->engine->score(query, documents);
}

// Pairs each score with its document's position before sorting, since sorting would lose it. Equal
// scores keep the documents' order: {0.2, 0.9, 0.2} gives positions 1, 0, 2.
std::vector<RerankScore> best_first(const std::vector<float>& scores) {
    std::vector<RerankScore> out;
    out.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) out.push_back({i, scores[i]});
    std::stable_sort(out.begin(), out.end(),
                     [](const RerankScore& a, const RerankScore& b) { return scoring::score_before(a.score, b.score); });
    return out;
}

}  // namespace

asio::awaitable<Result<std::vector<RerankScore>>> RerankerLease::rerank(std::string_view query,
                                                                        std::vector<std::string> documents) const {
    // Taken now, as `documents` is moved into the run below.
    const std::size_t count = documents.size();
    // Declared outside the block so that the engine's lock is released before the scores are
    // checked and sorted.
    Scored scored;
    {
        auto held = co_await engine_->lock->acquire();
        // The run happens on the blocking threads, on a strand of them, where a cancellation
        // from the caller lands before the run or after it; this coroutine resumes on its own
        // executor.
        // The run owns copies of what it reads, so an abandoned caller leaves nothing dangling.
        std::string owned_query(query);
        auto run = run_model(engine_, std::move(owned_query), std::move(documents));
        auto on_blocking = asio::make_strand(engine_->blocking->get_executor());
        scored = co_await platform::async::spawn_child(on_blocking, std::move(run), asio::use_awaitable);
    }
    if (!scored) co_return std::unexpected(AppError::internal(std::move(scored.error())));
    if (scored->size() != count)
        co_return std::unexpected(AppError::internal(
            fmt::format("reranker returned {} scores for {} documents", scored->size(), count)));
    co_return best_first(*scored);
}

Result<std::shared_ptr<RerankerPool>> RerankerPool::from_engines(std::vector<std::unique_ptr<RerankEngine>> engines) {
    // Refused here because `checkout` takes a remainder by the number of engines.
    if (engines.empty()) return std::unexpected(AppError::validation("RERANKING_POOL_SIZE must be greater than zero"));
    std::shared_ptr<RerankerPool> pool(new RerankerPool());
    auto blocking = std::make_shared<asio::thread_pool>(engines.size());
    pool->engines_.reserve(engines.size());
    for (auto& engine : engines) {
        pool->engines_.push_back(
            std::make_shared<LockedEngine>(LockedEngine{std::move(engine), FairSemaphore::make(1), blocking}));
    }
    pool->semaphore_ = FairSemaphore::make(pool->engines_.size());
    return pool;
}

asio::awaitable<RerankerLease> RerankerPool::checkout() const {
    auto permit = co_await semaphore_->acquire();
    // A permit names no engine, so two leases can share one. With two engines and a counter at 0,
    // lease A gets engine 0 and B gets 1; once B ends, C gets 2 % 2 = 0 while A still holds it.
    // The lock in `rerank` covers this. Relaxed order is enough, as the counter guards no other
    // data.
    const std::size_t index = NEXT_ENGINE_INDEX.fetch_add(1, std::memory_order_relaxed) % engines_.size();
    co_return RerankerLease(std::move(permit), engines_[index]);
}

}  // namespace composite_retrieval::reranking
