// 64 workers each running `SELECT * FROM type::thing($tb, $id)` back to back over one WebSocket
// connection to a `dbhost serve`. scripts/bench starts the server and gives its address in
// VELKA_BENCH_SURREAL (ws://HOST:PORT), the root credentials in SURREALDB_USERNAME and
// SURREALDB_PASSWORD. Counters: queries per second and latency percentiles in milliseconds; the
// last benchmarks set 1 thread against 4 in turns, on the database and on a peer that answers at
// once (tools/instant_peer.hpp).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "platform/surreal/client.hpp"
#include "run_on.hpp"
#include "tools/instant_peer.hpp"

namespace {

using namespace platform::surreal;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 64;
constexpr int kQueriesPerWorker = 300;
constexpr int kWarmupPerWorker = 20;
// Workers share the records: 64 workers of 300 queries make 19,200 reads of ids 0 to 999 in one
// run.
constexpr int kRecords = 1000;
constexpr const char* kTable = "bench_item";
constexpr const char* kSelect = "SELECT * FROM type::thing($tb, $id)";

// An unset variable reads as empty, which the benchmarks test before they connect.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

asio::awaitable<std::expected<Client, Error>> open_client(asio::any_io_executor ex, std::string address) {
    Credentials root{env("SURREALDB_USERNAME"), env("SURREALDB_PASSWORD")};
    co_return co_await Client::open(ex, address, std::move(root), "velka_bench", "rpc");
}

// The records every run reads, the same ones the JavaScript side reads.
asio::awaitable<std::expected<void, Error>> seed(Client client) {
    // The old rows go first, so that CREATE doesn't meet ids left by an earlier benchmark on the
    // same server. The range leaves out its end: 0..1000 makes ids 0 to 999. A doubled brace is
    // fmt's escape for a single one.
    std::string text = fmt::format(
        "DELETE {0}; FOR $i IN 0..{1} {{ CREATE type::thing('{0}', $i) SET n = $i, name = 'item ' + <string>$i, "
        "tags = ['bench', 'rpc'], score = $i / 7f; }};",
        kTable, kRecords);
    auto answer = co_await client.query(std::move(text));
    if (!answer) co_return std::unexpected(answer.error());
    // The request can succeed while one of its statements fails, so each entry is checked as well
    // as the answer.
    for (const auto& entry : *answer) {
        if (!entry.ok()) co_return std::unexpected(Error::decode("seeding failed: " + to_surql(entry.result)));
    }
    co_return std::expected<void, Error>{};
}

using bench::run_on;

struct Worker {
    std::vector<double> latencies_ms;
    int failures = 0;
};

// Sends a query only when the one before it has been answered, so a run has at most one request
// per worker in flight. `out` is written through a reference and must outlive the coroutine.
asio::awaitable<void> select_loop(Client client, int worker, int queries, Worker& out) {
    for (int i = 0; i < queries; ++i) {
        Object params;
        params.append("tb", kTable);
        // Starts each worker at its own offset: with 300 queries, worker 3 reads 900 to 999, then
        // 0 to 199.
        params.append("id", (worker * queries + i) % kRecords);
        std::string text = kSelect;
        // The clock starts after the text and parameters are built, so their cost stays out of the
        // latency, though not out of the run's total time.
        const auto started = Clock::now();
        auto answer = co_await client.query(std::move(text), std::move(params));
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // A query counts as failed on a request error, a statement error, or a result that isn't
        // exactly one row; its latency is kept all the same.
        const bool found = answer && answer->size() == 1 && (*answer)[0].ok() &&
                           (*answer)[0].result.as_array() && (*answer)[0].result.as_array()->size() == 1;
        if (!found) ++out.failures;
        out.latencies_ms.push_back(took);
    }
}

// Runs every worker at once and waits for all of them.
std::vector<Worker> run_workers(asio::thread_pool& pool, const Client& client, int queries) {
    // Sized before the first spawn and not resized after, since each coroutine keeps a reference
    // to its element.
    std::vector<Worker> workers(kWorkers);
    std::latch done(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        // The handler runs whether the worker returned or threw, so a throw doesn't leave wait()
        // hanging. wait() blocks its thread, so run_workers must not be called from the pool
        // itself: with 1 thread no worker could run.
        asio::co_spawn(pool, select_loop(client, w, queries, workers[w]), [&done](std::exception_ptr) {
            done.count_down();
        });
    }
    done.wait();
    return workers;
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Rounds to the nearest rank of an ascending list. Three iterations give 57,600 latencies: p50
    // takes index 28,800, and p99 takes 0.99 * 57,599 + 0.5 = 57,023.51, so index 57,023.
    auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

void select_by_id_64_concurrent(benchmark::State& state) {
    const std::string address = env("VELKA_BENCH_SURREAL");
    if (address.empty()) {
        state.SkipWithError("VELKA_BENCH_SURREAL is not set (scripts/bench starts a server and sets it)");
        return;
    }
    asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    auto client = run_on(pool, open_client(pool.get_executor(), address));
    if (!client) {
        state.SkipWithError(("connecting failed: " + client.error().message).c_str());
        return;
    }
    if (auto seeded = run_on(pool, seed(*client)); !seeded) {
        state.SkipWithError(seeded.error().message.c_str());
        return;
    }
    run_workers(pool, *client, kWarmupPerWorker);

    std::vector<double> latencies;
    int failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        auto workers = run_workers(pool, *client, kQueriesPerWorker);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(took);
        seconds += took;
        for (auto& w : workers) {
            latencies.insert(latencies.end(), w.latencies_ms.begin(), w.latencies_ms.end());
            failures += w.failures;
        }
    }
    // join() waits until the pool has no work left, so the connection is closed before it.
    client->close();
    pool.join();
    // Failed queries were timed too, so a single one makes the run report an error in place of
    // figures.
    if (failures > 0) {
        state.SkipWithError(fmt::format("{} queries did not find their record", failures).c_str());
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["qps"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["queries"] = static_cast<double>(latencies.size());
}
// One pool of 1 thread and one of 4, each with its own client on the same server, take turns
// round after round (in the order 1 4 4 1 1 4 ...), so that the server's and the machine's drift
// falls on both alike. Counters: each side's median queries per second, and the median of the
// rounds' own ratios (4 threads over 1). On the database its one thread of requests bounds both;
// on a peer that answers at once the client's own work does.
void select_by_id_64_concurrent_1_and_4_threads_in_turns(benchmark::State& state, bool instant) {
    // Declared before the sides, so it is destroyed after them, on the early returns as well.
    std::optional<bench::InstantPeer> peer;
    if (instant) peer.emplace();
    const std::string address = instant ? peer->address() : env("VELKA_BENCH_SURREAL");
    if (address.empty()) {
        state.SkipWithError("VELKA_BENCH_SURREAL is not set (scripts/bench starts a server and sets it)");
        return;
    }
    struct Side {
        explicit Side(std::size_t threads) : pool(threads) {}
        asio::thread_pool pool;
        // Comes after the pool so that it is destroyed first, while the pool still exists.
        std::optional<Client> client;
        std::vector<double> qps;
    };
    Side one(1), four(4);
    for (Side* side : {&one, &four}) {
        auto client = run_on(side->pool, open_client(side->pool.get_executor(), address));
        if (!client) {
            state.SkipWithError(("connecting failed: " + client.error().message).c_str());
            return;
        }
        side->client = std::move(*client);
    }
    // Seeding once is enough, as both sides use one server. The instant peer stores nothing: it
    // answers the seeding with one OK statement, and each select with the single row that
    // select_loop checks for.
    if (auto seeded = run_on(one.pool, seed(*one.client)); !seeded) {
        state.SkipWithError(seeded.error().message.c_str());
        return;
    }
    int failures = 0;
    auto round = [&](Side& side, int queries) {
        const auto started = Clock::now();
        auto workers = run_workers(side.pool, *side.client, queries);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        for (auto& w : workers) failures += w.failures;
        return static_cast<double>(kWorkers) * queries / took;
    };
    round(one, kWarmupPerWorker);
    round(four, kWarmupPerWorker);
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool one_first = ratios.size() % 2 == 0;
        Side& first = one_first ? one : four;
        Side& second = one_first ? four : one;
        const double a = round(first, kQueriesPerWorker);
        const double b = round(second, kQueriesPerWorker);
        first.qps.push_back(a);
        second.qps.push_back(b);
        ratios.push_back(four.qps.back() / one.qps.back());
    }
    for (Side* side : {&one, &four}) {
        side->client->close();
        side->pool.join();
    }
    if (failures > 0) {
        state.SkipWithError(fmt::format("{} queries did not find their record", failures).c_str());
        return;
    }
    // Sorts a copy, which leaves the caller's rounds in order. Needs at least one value; 12 rounds
    // give the mean of the sixth and seventh.
    auto median = [](std::vector<double> xs) {
        std::sort(xs.begin(), xs.end());
        const auto n = xs.size();
        return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
    };
    state.counters["qps_1_thread"] = median(one.qps);
    state.counters["qps_4_threads"] = median(four.qps);
    state.counters["ratio"] = median(ratios);
    state.counters["rounds"] = static_cast<double>(ratios.size());
}
// An even number of rounds lets each side go first six times. The time reported is that of a whole
// round, both sides together.
BENCHMARK_CAPTURE(select_by_id_64_concurrent_1_and_4_threads_in_turns, database, false)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(select_by_id_64_concurrent_1_and_4_threads_in_turns, instant_peer, true)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);


// Manual time makes the reported time that of run_workers alone, without the gathering of
// latencies after it.
BENCHMARK(select_by_id_64_concurrent)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
