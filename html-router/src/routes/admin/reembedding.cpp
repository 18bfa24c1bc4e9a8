/*
 * Carries out a change of the embedding model in the background and picks up one left waiting.
 * run_reembedding_task stages new vectors for chunks and then entities, and switches to them when
 * both succeeded. A heartbeat beside it renews the lease and raises a shared flag if the lease is
 * lost, which the run checks between its steps. resume_reembedding looks for a waiting change,
 * claims it and runs the same task until nothing is waiting. The worker id ties the request,
 * renewals, switch and abandonment to this process.
 */
#include "html_router/routes/reembedding.hpp"

#include <fmt/format.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/storage/types/field_rules.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/reembedding_lease.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "platform/log/log.hpp"

namespace html_router::routes {

namespace {

namespace asio = boost::asio;
using common::storage::db::SurrealDbClient;
using common::storage::types::ReembeddingLease;

constexpr std::string_view kLogTarget = "html_router::routes::admin::handlers";

// Renewed this often, well within the lease; a waiting program looks for a free lease as often.
std::chrono::milliseconds beat_of(std::chrono::milliseconds lease) { return lease / 4; }

// Renews the lease every beat until stopped; `lost` once another program took it over. The run
// and its heartbeat may be on two threads of one runtime, hence the atomics; a stopped heartbeat
// ends at its next beat.
struct Heartbeat {
    std::atomic<bool> stopped{false};
    std::atomic<bool> lost{false};
};

// Declared ahead because beat uses it before its definition.
asio::awaitable<void> pause(std::chrono::milliseconds wait);

// Runs detached, so it holds its own shared pointers: it may still be asleep when the run has
// returned.
asio::awaitable<void> beat(std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<Heartbeat> heart,
                           std::chrono::milliseconds lease) {
    for (;;) {
        // Waits first, since the lease is fresh when a run starts. A lease of 60 seconds gives a
        // beat every 15, which leaves room for further tries after a failed one.
        co_await pause(beat_of(lease));
        if (heart->stopped) co_return;
        auto renewed = co_await ReembeddingLease::renew(*db, reembedding_worker_id(), lease);
        // An error says nothing about who holds the lease, so the loop goes on and tries again at
        // the next beat. A successful call that returns false means the lease is gone, and ends
        // the loop.
        if (!renewed) {
            platform::log::warn(kLogTarget, "Renewing the re-embedding lease failed: " + renewed.error().display());
        } else if (!*renewed) {
            heart->lost = true;
            co_return;
        }
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    boost::system::error_code ignored;
    // The error code is redirected so that a cancelled timer ends the wait without an exception.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

const std::string& reembedding_worker_id() {
    // Made at the first call and kept for the life of the process; the initialisation of a local
    // static is safe across threads.
    static const std::string id = common::storage::types::new_uuid_v4();
    return id;
}

boost::asio::awaitable<void> run_reembedding_task(std::shared_ptr<const SurrealDbClient> db,
                                                  std::shared_ptr<const platform::openai::Client> ai, std::string model,
                                                  std::uint32_t dimensions,
                                                  common::storage::types::ReembeddingOptions options) {
    using common::storage::types::KnowledgeEntity;
    using common::storage::types::SwitchOutcome;
    using common::storage::types::TextChunk;
    // The run holds this pointer to its end, which keeps the raw pointer stored in options.stopped
    // valid for the staging calls.
    auto heart = std::make_shared<Heartbeat>();
    asio::co_spawn(co_await asio::this_coro::executor, beat(db, heart, options.lease), asio::detached);
    // A run whose lease another program took stops staging at once.
    options.stopped = &heart->lost;

    auto chunks = co_await TextChunk::update_all_embeddings(*db, *ai, model, dimensions, options);
    // Staging that ends because the lease was lost is expected, so it is not logged as an error.
    if (!chunks && !heart->lost)
        platform::log::error(kLogTarget, "Background re-embedding task failed for TextChunks: " + chunks.error().display());
    // Starts out as a success. If the entities are skipped, the lost flag keeps the switch from
    // running, not this value.
    common::Result<void> entities;
    // Tests just the lease: entities are staged even when the chunks failed, but the switch below
    // needs both.
    if (!heart->lost) {
        entities = co_await KnowledgeEntity::update_all_embeddings(*db, *ai, model, dimensions, options);
        if (!entities && !heart->lost)
            platform::log::error(kLogTarget, "Background re-embedding task failed for KnowledgeEntities: " +
                                                 entities.error().display());
    }
    bool switched = false;
    if (chunks && entities && !heart->lost) {
        // The worker id goes along so that a lease lost at the last moment comes back as
        // LeaseLost, which is handled like a loss seen by the heartbeat.
        auto outcome = co_await common::storage::types::switch_embeddings(*db, *ai, model, dimensions,
                                                                          reembedding_worker_id(), options);
        if (!outcome)
            platform::log::error(kLogTarget, "Background re-embedding task failed to switch: " + outcome.error().display());
        else if (*outcome == SwitchOutcome::LeaseLost)
            heart->lost = true;
        else
            switched = true;
    }
    // Set before the lease is dropped, so the heartbeat ends at its next beat instead of renewing
    // for a finished run.
    heart->stopped = true;
    // Comes before the check of the lost flag: a completed switch stands even if the heartbeat
    // reported a loss meanwhile.
    if (switched) co_return;
    if (heart->lost) {
        platform::log::warn(kLogTarget, "The re-embedding passed to another program");
    } else {
        // The settings keep the model in force; the next change starts afresh.
        auto abandoned = co_await ReembeddingLease::abandon(*db, reembedding_worker_id());
        if (!abandoned)
            platform::log::error(kLogTarget, "Dropping the failed re-embedding failed: " + abandoned.error().display());
    }
}

boost::asio::awaitable<void> resume_reembedding(std::shared_ptr<const SurrealDbClient> db,
                                                std::shared_ptr<const platform::openai::Client> ai,
                                                common::storage::types::ReembeddingOptions options) {
    for (;;) {
        auto waiting = co_await ReembeddingLease::pending(*db);
        // Ends only on a successful look-up that found nothing; a failed one is logged and tried
        // again after a pause.
        if (waiting && !*waiting) co_return;
        if (!waiting) {
            platform::log::warn(kLogTarget, "Looking for a waiting re-embedding failed: " + waiting.error().display());
        } else {
            auto claimed = co_await ReembeddingLease::claim(*db, reembedding_worker_id(), options.lease);
            // A claim can succeed and still be empty, which means this process did not get the
            // lease. It then waits without logging and tries again.
            if (claimed && *claimed) {
                platform::log::info(kLogTarget,
                                    fmt::format("Resuming the re-embedding to {} with {} dimensions",
                                                (*claimed)->embedding_model, (*claimed)->embedding_dimensions));
                auto model = (*claimed)->embedding_model;
                // Awaited rather than detached, so this loop does not look for further work while
                // its own run is going on.
                co_await run_reembedding_task(db, ai, std::move(model), (*claimed)->embedding_dimensions, options);
                // Skips the pause and looks again at once, because the run may have ended without
                // completing the change.
                continue;
            }
            if (!claimed)
                platform::log::warn(kLogTarget, "Claiming the waiting re-embedding failed: " + claimed.error().display());
        }
        // Reached when the look-up or claim failed or the lease was not free, and keeps the loop
        // from querying the database without rest.
        co_await pause(beat_of(options.lease));
    }
}

}  // namespace html_router::routes
