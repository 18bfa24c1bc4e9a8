// 64 workers each running `SELECT * FROM type::thing($tb, $id)` back to back over one WebSocket
// connection to a `dbhost serve`. scripts/bench starts the server and gives its address in
// VELKA_BENCH_SURREAL (ws://HOST:PORT), the root credentials in SURREALDB_USERNAME and
// SURREALDB_PASSWORD. Counters: queries per second and latency percentiles in milliseconds.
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

namespace {

using namespace platform::surreal;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 64;
constexpr int kQueriesPerWorker = 300;
constexpr int kWarmupPerWorker = 20;
constexpr int kRecords = 1000;
constexpr const char* kTable = "bench_item";
constexpr const char* kSelect = "SELECT * FROM type::thing($tb, $id)";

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
    std::string text = fmt::format(
        "DELETE {0}; FOR $i IN 0..{1} {{ CREATE type::thing('{0}', $i) SET n = $i, name = 'item ' + <string>$i, "
        "tags = ['bench', 'rpc'], score = $i / 7f; }};",
        kTable, kRecords);
    auto answer = co_await client.query(std::move(text));
    if (!answer) co_return std::unexpected(answer.error());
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

asio::awaitable<void> select_loop(Client client, int worker, int queries, Worker& out) {
    for (int i = 0; i < queries; ++i) {
        Object params;
        params.append("tb", kTable);
        params.append("id", (worker * queries + i) % kRecords);
        std::string text = kSelect;
        const auto started = Clock::now();
        auto answer = co_await client.query(std::move(text), std::move(params));
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        const bool found = answer && answer->size() == 1 && (*answer)[0].ok() &&
                           (*answer)[0].result.as_array() && (*answer)[0].result.as_array()->size() == 1;
        if (!found) ++out.failures;
        out.latencies_ms.push_back(took);
    }
}

// Runs every worker at once and waits for all of them.
std::vector<Worker> run_workers(asio::thread_pool& pool, const Client& client, int queries) {
    std::vector<Worker> workers(kWorkers);
    std::latch done(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        asio::co_spawn(pool, select_loop(client, w, queries, workers[w]), [&done](std::exception_ptr) {
            done.count_down();
        });
    }
    done.wait();
    return workers;
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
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
    client->close();
    pool.join();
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
BENCHMARK(select_by_id_64_concurrent)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
