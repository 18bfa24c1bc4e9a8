// Text tasks through one worker's pipeline against a `dbhost serve` (VELKA_BENCH_SURREAL, root
// credentials in SURREALDB_USERNAME and SURREALDB_PASSWORD), with the fake model service
// answering at once, for 5 KB texts: each task claimed and processed as the worker does. Prints
// tasks/s, chunks/s, entities/s and the database's share of the time (the time with a database
// request outstanding, seen by a loopback proxy), against the engine's own rate for inserting the
// same rows in bound batches in this run: the chunks, entities, edges and contents the pipeline
// stored, copied as they are into a database of their own, one INSERT per table and task (chunks
// in batches of the pipeline's size). Both rates count chunk and entity rows. Goal: the
// pipeline's rate at least 0.8 x the engine's. A second pass runs the tasks with a full-text
// index rebuild after each one, as persistence once did, for comparison. Each statement's time
// per task, as the proxy saw it, is printed for the pipeline and for the engine's own inserts.
// A second benchmark times a 1 MB text against the model service's per-request delay.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>

#include "bench_row.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"
#include "testing/fake_model_service.hpp"
#include "ws_proxy.hpp"

namespace {

namespace asio = boost::asio;
namespace types = common::storage::types;
namespace surreal = platform::surreal;
using common::storage::db::SurrealDbClient;
using ingestion_pipeline::pipeline::ChunkBatchWriter;
using ingestion_pipeline::pipeline::DefaultPipelineServices;
using ingestion_pipeline::pipeline::GraphRecords;
using ingestion_pipeline::pipeline::LLMEnrichmentResult;
using ingestion_pipeline::pipeline::RetrievedEntity;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 16;
constexpr std::size_t kTextBytes = 5000;
constexpr double kGoal = 0.8;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The production services, with the time spent in each of their calls summed up, and the part
// of it with a database request outstanding.
class TimedServices : public DefaultPipelineServices {
public:
    TimedServices(std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<const platform::openai::Client> openai,
                  common::utils::config::AppConfig config, std::shared_ptr<const bench::Traffic> traffic)
        : DefaultPipelineServices(std::move(db), std::move(openai), std::move(config), nullptr),
          traffic_(std::move(traffic)) {}
    enum Step { Prepare, Retrieve, Analyze, Convert, Chunks, kSteps };
    mutable std::array<std::chrono::nanoseconds, kSteps> spent{};
    mutable std::array<std::chrono::nanoseconds, kSteps> in_database{};

    template <class T>
    asio::awaitable<T> timed(Step step, asio::awaitable<T> work) const {
        auto start = Clock::now();
        auto busy = traffic_->busy();
        auto out = co_await std::move(work);
        spent[step] += Clock::now() - start;
        in_database[step] += traffic_->busy() - busy;
        co_return out;
    }
    asio::awaitable<common::Result<types::TextContent>> prepare_text_content(types::IngestionPayload p) const override {
        co_return co_await timed(Prepare, DefaultPipelineServices::prepare_text_content(std::move(p)));
    }
    asio::awaitable<common::Result<std::vector<RetrievedEntity>>> retrieve_similar_entities(
        const types::TextContent& c) const override {
        co_return co_await timed(Retrieve, DefaultPipelineServices::retrieve_similar_entities(c));
    }
    asio::awaitable<common::Result<LLMEnrichmentResult>> analyze_content(
        const types::TextContent& c, const std::vector<RetrievedEntity>& s) const override {
        co_return co_await timed(Analyze, DefaultPipelineServices::analyze_content(c, s));
    }
    asio::awaitable<common::Result<GraphRecords>> convert_analysis(const types::TextContent& c,
                                                                   const LLMEnrichmentResult& a,
                                                                   const std::set<std::string>& k,
                                                                   std::size_t n) const override {
        co_return co_await timed(Convert, DefaultPipelineServices::convert_analysis(c, a, k, n));
    }
    asio::awaitable<common::Result<std::uint64_t>> write_text_chunks(const types::TextContent& c, std::size_t lo,
                                                                    std::size_t hi, std::size_t batch,
                                                                    const ChunkBatchWriter& write) const override {
        co_return co_await timed(Chunks, DefaultPipelineServices::write_text_chunks(c, lo, hi, batch, write));
    }

private:
    std::shared_ptr<const bench::Traffic> traffic_;
};

std::string five_kb_text(int task) {
    std::string text;
    for (int s = 0; text.size() < kTextBytes; ++s) {
        text += fmt::format("Task {} sentence {} is about soil, compost and the worms that turn it. ", task, s);
        if (s % 7 == 6) text += "\n\n";
    }
    text.resize(kTextBytes);
    return text;
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>& promise) {
    promise.set_value(co_await std::move(work));
}

// Runs the work there and waits for its result (which need not be default-constructible).
template <class T>
T wait(asio::any_io_executor ex, asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(ex, deliver(std::move(work), promise), [&promise](std::exception_ptr failure) {
        if (failure) promise.set_exception(failure);
    });
    return result.get();
}

std::shared_ptr<const SurrealDbClient> open_database(asio::any_io_executor ex, const std::string& address,
                                                     const std::string& name) {
    auto connected = wait(ex, SurrealDbClient::connect(address, env("SURREALDB_USERNAME"), env("SURREALDB_PASSWORD"),
                                                       "velka_bench", name));
    if (!connected) throw std::runtime_error(connected.error().debug());
    auto db = std::make_shared<const SurrealDbClient>(std::move(*connected));
    auto migrated = wait(ex, db->apply_migrations());
    if (!migrated) throw std::runtime_error(migrated.error().display());
    return db;
}

void expect_ok(const types::QueryAnswer& answer) {
    if (auto ok = types::expect_all_ok(answer); !ok) throw std::runtime_error(ok.error().display());
}

surreal::Array rows_of(asio::any_io_executor ex, const SurrealDbClient& db, std::string text) {
    auto answer = wait(ex, db.query(std::move(text)));
    auto rows = types::statement_value(answer, 0);
    if (!rows || !(*rows)->as_array()) throw std::runtime_error("no rows: " + text);
    return *(*rows)->as_array();
}

std::string text_of(const surreal::Value& row, std::string_view path1, std::string_view path2 = {}) {
    const auto* value = row.as_object()->find(path1);
    if (value && !path2.empty()) value = value->as_object() ? value->as_object()->find(path2) : nullptr;
    return value && value->as_text() ? *value->as_text() : std::string();
}

// What one task stored, in the pipeline's stored form (record ids and embeddings included).
struct TaskRows {
    surreal::Array content, chunks, entities, edges;
};

// Everything the pass stored, by source id; read once the pass is over.
std::map<std::string, TaskRows> stored_rows(asio::any_io_executor ex, const SurrealDbClient& db) {
    std::map<std::string, TaskRows> out;
    for (auto& row : rows_of(ex, db, "SELECT * FROM text_content;")) {
        const auto* id = row.as_object()->find("id");
        const auto* key = id && id->as_record_id() ? (*id->as_record_id()->key).as_text() : nullptr;
        out[key ? *key : ""].content.push_back(row);
    }
    for (auto& row : rows_of(ex, db, "SELECT * FROM text_chunk;")) out[text_of(row, "source_id")].chunks.push_back(row);
    for (auto& row : rows_of(ex, db, "SELECT * FROM knowledge_entity;"))
        out[text_of(row, "source_id")].entities.push_back(row);
    for (auto& row : rows_of(ex, db, "SELECT * FROM relates_to;"))
        out[text_of(row, "metadata", "source_id")].edges.push_back(row);
    return out;
}

// The engine alone: the same rows, task by task, in bound INSERTs.
std::chrono::nanoseconds engine_insert_time(asio::any_io_executor ex, const SurrealDbClient& db,
                                            std::map<std::string, TaskRows> rows, std::size_t chunk_batch) {
    auto insert = [&](std::string_view text, surreal::Array batch) {
        if (batch.empty()) return;
        surreal::Object params{{"rows", std::move(batch)}};
        expect_ok(wait(ex, db.query(text, std::move(params))));
    };
    auto start = Clock::now();
    for (auto& [source, task] : rows) {
        for (std::size_t i = 0; i < task.chunks.size(); i += chunk_batch) {
            auto end = std::min(task.chunks.size(), i + chunk_batch);
            insert("INSERT INTO text_chunk $rows RETURN NONE;",
                   surreal::Array(task.chunks.begin() + static_cast<std::ptrdiff_t>(i),
                                  task.chunks.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        insert("INSERT INTO knowledge_entity $rows RETURN NONE;", std::move(task.entities));
        insert("INSERT RELATION INTO relates_to $rows RETURN NONE;", std::move(task.edges));
        insert("INSERT INTO text_content $rows RETURN NONE;", std::move(task.content));
    }
    return Clock::now() - start;
}

struct PassFigures {
    double seconds = 0;
    double db_seconds = 0;  // with a database request outstanding
    std::size_t chunks = 0;
    std::size_t entities = 0;
    std::array<double, TimedServices::kSteps> per_task_ms{};
    std::array<double, TimedServices::kSteps> per_task_db_ms{};
    std::map<std::string, TaskRows> rows;
    std::map<std::string, bench::StatementTimes::Figure> statements;
    double rows_per_second() const { return static_cast<double>(chunks + entities) / seconds; }
    double db_share() const { return db_seconds / seconds; }
};

// kTasks text tasks claimed and processed one after the other on a database of their own,
// reached through the proxy; with `rebuild_after_each`, the full-text indexes are rebuilt after
// every task.
PassFigures run_pass(asio::any_io_executor ex, const bench::WsProxy& proxy, const testing::FakeModelService& model,
                     const std::string& name, bool rebuild_after_each) {
    auto db = open_database(ex, proxy.address, name);
    common::utils::config::AppConfig config;
    config.openai_api_key = "bench";
    config.openai_base_url = model.base_url();
    auto openai = std::make_shared<const platform::openai::Client>(config.openai_api_key, config.openai_base_url);
    auto services = std::make_shared<TimedServices>(db, openai, config, proxy.traffic);
    ingestion_pipeline::pipeline::IngestionPipeline pipeline(db, services);
    for (int i = 0; i < kTasks; ++i) {
        types::IngestionPayload payload{types::IngestionPayload::Text{five_kb_text(i), "", "bench", "bench-user"}};
        auto task = wait(ex, types::IngestionTask::create_and_add_to_db(std::move(payload), "bench-user", *db));
        if (!task) throw std::runtime_error(task.error().display());
    }

    proxy.traffic->statements.take();
    auto busy_before = proxy.traffic->busy();
    auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
        auto claimed = wait(ex, types::IngestionTask::claim_next_ready(*db, "ingestion-worker-bench", types::utc_now(),
                                                                       std::chrono::seconds(300)));
        if (!claimed || !*claimed) throw std::runtime_error("no task to claim");
        auto processed = wait(ex, pipeline.process_task(std::move(**claimed)));
        if (!processed) throw std::runtime_error(processed.error().display());
        if (rebuild_after_each)
            if (auto rebuilt = wait(ex, db->rebuild_indexes()); !rebuilt)
                throw std::runtime_error(rebuilt.error().display());
    }
    PassFigures out;
    out.seconds = seconds(Clock::now() - start);
    out.db_seconds = seconds(proxy.traffic->busy() - busy_before);
    out.statements = proxy.traffic->statements.take();
    for (int step = 0; step < TimedServices::kSteps; ++step)
    {
        out.per_task_ms[step] = 1000 * seconds(services->spent[step]) / kTasks;
        out.per_task_db_ms[step] = 1000 * seconds(services->in_database[step]) / kTasks;
    }
    out.rows = stored_rows(ex, *db);
    for (const auto& [source, task] : out.rows) {
        out.chunks += task.chunks.size();
        out.entities += task.entities.size();
    }
    return out;
}

void print_pass(const char* label, const PassFigures& f, double engine_rows) {
    fmt::print("{:<36} {:>8.2f} {:>9.1f} {:>11.1f} {:>8.0f}% {:>15.1f} {:>6.2f}x\n", label, kTasks / f.seconds,
               static_cast<double>(f.chunks) / f.seconds, static_cast<double>(f.entities) / f.seconds,
               100 * f.db_share(), f.rows_per_second(), f.rows_per_second() / engine_rows);
}

// Where one task's time goes: each step's time and, in brackets, its time in the database; the
// rest is the queue's state changes and the writes of persistence (and the rebuild, if any).
void print_breakdown(const char* label, const PassFigures& f) {
    using S = TimedServices;
    double total = 1000 * f.seconds / kTasks, db = 1000 * f.db_seconds / kTasks;
    double steps = 0, steps_db = 0;
    for (int step = 0; step < S::kSteps; ++step) {
        steps += f.per_task_ms[step];
        steps_db += f.per_task_db_ms[step];
    }
    auto part = [&](S::Step step) { return fmt::format("{:.0f} [{:.0f}]", f.per_task_ms[step], f.per_task_db_ms[step]); };
    fmt::print("{}: per task ms [in the database]: total {:.0f} [{:.0f}]; similar entities {}, enrichment {}, entity "
               "embeddings {}, chunks embedded and written {} (beside the graph write); claim, state changes and "
               "other writes {:.0f} [{:.0f}]\n",
               label, total, db, part(S::Retrieve), part(S::Analyze), part(S::Convert), part(S::Chunks), total - steps,
               db - steps_db);
}

// Each statement's time from request to answer (its wait behind other writes included), summed
// over its calls; reads run side by side, so their sum can pass the wall time.
void print_statements(const char* label, const std::map<std::string, bench::StatementTimes::Figure>& figures) {
    fmt::print("{}, per task:\n", label);
    for (const auto& [text, figure] : figures) {
        double ms = 1000 * seconds(figure.total);
        fmt::print("  {:<64} {:>5.1f} calls {:>7.1f} ms each {:>7.1f} ms\n", text,
                   static_cast<double>(figure.count) / kTasks, ms / static_cast<double>(figure.count), ms / kTasks);
    }
}

// Names a fresh database for each pass, apart from other runs on the same server.
std::string unique_suffix() {
    return std::to_string(::getpid()) + "_" + std::to_string(Clock::now().time_since_epoch().count());
}

void IngestionThroughput(benchmark::State& state) {
    if (env("VELKA_BENCH_SURREAL").empty()) {
        state.SkipWithError("VELKA_BENCH_SURREAL is not set (run through scripts/bench)");
        return;
    }
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    auto proxy = bench::start_ws_proxy(pool.get_executor(), env("VELKA_BENCH_SURREAL"), true);
    testing::FakeModelService model;
    const auto chunk_batch = std::max<std::size_t>(ingestion_pipeline::IngestionConfig{}.chunk_insert_batch_size, 1);
    for (auto _ : state) {
        auto suffix = unique_suffix();
        auto rebuilding = run_pass(strand, proxy, model, "pipeline_rebuild_" + suffix, true);
        auto current = run_pass(strand, proxy, model, "pipeline_" + suffix, false);
        auto engine_db = open_database(strand, proxy.address, "engine_" + suffix);
        proxy.traffic->statements.take();
        auto engine_seconds = seconds(engine_insert_time(strand, *engine_db, std::move(current.rows), chunk_batch));
        auto engine_statements = proxy.traffic->statements.take();
        double engine_rows = static_cast<double>(current.chunks + current.entities) / engine_seconds;
        double ratio = current.rows_per_second() / engine_rows;

        state.counters["tasks/s"] = kTasks / current.seconds;
        state.counters["chunks/s"] = static_cast<double>(current.chunks) / current.seconds;
        state.counters["entities/s"] = static_cast<double>(current.entities) / current.seconds;
        state.counters["db_share"] = current.db_share();
        state.counters["engine_rows/s"] = engine_rows;
        state.counters["ratio"] = ratio;
        state.counters["ratio_with_rebuilds"] = rebuilding.rows_per_second() / engine_rows;
        fmt::print("\n{:<36} {:>8} {:>9} {:>11} {:>9} {:>15} {:>7}   (engine {:.1f} rows/s, goal >= {:.2f}x)\n", "",
                   "tasks/s", "chunks/s", "entities/s", "db share", "pipeline rows/s", "ratio", engine_rows, kGoal);
        print_pass("with a full-text rebuild per task", rebuilding, engine_rows);
        print_pass("as the worker runs", current, engine_rows);
        print_breakdown("with a full-text rebuild per task", rebuilding);
        print_breakdown("as the worker runs", current);
        fmt::print("engine, the same rows: {:.0f} ms per task\n", 1000 * engine_seconds / kTasks);
        print_statements("statements as the worker runs", current.statements);
        print_statements("statements of the engine, the same rows", engine_statements);
        fmt::print("\n");

        const std::string what = fmt::format("ingestion, {} KB text tasks, ", kTextBytes / 1000);
        bench_row(what + "tasks/s", bench_fixed(kTasks / current.seconds), "", "", "", "");
        bench_row(what + "chunks/s", bench_fixed(static_cast<double>(current.chunks) / current.seconds, 1), "", "", "",
                  "");
        bench_row(what + "entities/s", bench_fixed(static_cast<double>(current.entities) / current.seconds, 1), "", "",
                  "", "");
        bench_row(what + "database share of the time", bench_fixed(100 * current.db_share(), 0) + "%", "", "", "", "");
        bench_row(what + "chunk and entity rows/s (reference: the engine inserting the same rows in bound batches)",
                  bench_fixed(current.rows_per_second(), 1), bench_fixed(engine_rows, 1), bench_fixed(ratio) + "x",
                  fmt::format(">= {:.2f}x", kGoal), ratio >= kGoal ? "met" : "MISSED");
        bench_row(what + "rows/s with a full-text rebuild per task (reference: the same engine rate)",
                  bench_fixed(rebuilding.rows_per_second(), 1), bench_fixed(engine_rows, 1),
                  bench_fixed(rebuilding.rows_per_second() / engine_rows) + "x", "", "");
    }
}
BENCHMARK(IngestionThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A text of 1 MB ingested end to end as the worker does it (claimed on a 3 s lease that is renewed
// while it runs), with the fake model service answering every request after a fixed delay. The
// chunks are embedded one request after another, so the requests' delays, summed, are a bound no
// run can beat. Goal: the run reaches at least 0.9 x that bound. It runs at two model speeds: 100
// ms, the fast end of a hosted model's embedding answers, and 50 ms, where the engine's index
// upkeep per chunk row costs more than a request and the writes set the pace.
constexpr std::size_t kLargeTextBytes = 1'000'000;
constexpr double kBoundGoal = 0.9;

std::string megabyte_text() {
    std::string text;
    for (int s = 0; text.size() < kLargeTextBytes; ++s) {
        text += fmt::format("Sentence {} of the long read is about soil, compost and the worms that turn it. ", s);
        if (s % 9 == 8) text += "\n\n";
    }
    return text;
}

void LargeTextAgainstModelDelay(benchmark::State& state) {
    if (env("VELKA_BENCH_SURREAL").empty()) {
        state.SkipWithError("VELKA_BENCH_SURREAL is not set (run through scripts/bench)");
        return;
    }
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    auto proxy = bench::start_ws_proxy(pool.get_executor(), env("VELKA_BENCH_SURREAL"));
    const std::chrono::milliseconds delay{state.range(0)};
    testing::FakeModelService model;
    for (auto route : {testing::fake_routes::kEmbeddings, testing::fake_routes::kChat}) model.slow_down(route, delay);
    for (auto _ : state) {
        auto suffix = unique_suffix();
        auto db = open_database(strand, proxy.address, "large_text_" + suffix);
        common::utils::config::AppConfig config;
        config.openai_api_key = "bench";
        config.openai_base_url = model.base_url();
        auto openai = std::make_shared<const platform::openai::Client>(config.openai_api_key, config.openai_base_url);
        auto services = std::make_shared<TimedServices>(db, openai, config, proxy.traffic);
        ingestion_pipeline::pipeline::IngestionPipeline pipeline(db, services);
        types::IngestionPayload payload{types::IngestionPayload::Text{megabyte_text(), "", "bench", "bench-user"}};
        if (auto task = wait(strand, types::IngestionTask::create_and_add_to_db(std::move(payload), "bench-user", *db));
            !task)
            throw std::runtime_error(task.error().display());
        auto before = model.requests().size();
        auto start = Clock::now();
        auto busy_before = proxy.traffic->busy();
        auto claimed = wait(strand, types::IngestionTask::claim_next_ready(*db, "ingestion-worker-bench", types::utc_now(),
                                                                           std::chrono::seconds(3)));
        if (!claimed || !*claimed) throw std::runtime_error("no task to claim");
        auto processed = wait(strand, pipeline.process_task(std::move(**claimed)));
        if (!processed) throw std::runtime_error(processed.error().display());
        double took = seconds(Clock::now() - start);
        double in_database = seconds(proxy.traffic->busy() - busy_before);
        double chunks = seconds(services->spent[TimedServices::Chunks]);
        auto requests = model.requests().size() - before;
        double bound = static_cast<double>(requests) * seconds(delay);
        double ratio = bound / took;
        state.counters["seconds"] = took;
        state.counters["bound_seconds"] = bound;
        state.counters["ratio"] = ratio;
        fmt::print("\n1 MB text: {} model requests at {} ms each, {:.1f} s against a bound of {:.1f} s; the chunks "
                   "embedded and written {:.1f} s, the rest {:.1f} s; a database request outstanding {:.1f} s\n\n",
                   requests, delay.count(), took, bound, chunks, took - chunks, in_database);
        bench_row(fmt::format("ingestion, a 1 MB text end to end, model answering after {} ms, s (reference: the "
                              "requests' delays one after another)",
                              delay.count()),
                  bench_fixed(took, 1), bench_fixed(bound, 1), bench_fixed(ratio) + "x",
                  fmt::format(">= {:.2f}x", kBoundGoal), ratio >= kBoundGoal ? "met" : "MISSED");
    }
}
BENCHMARK(LargeTextAgainstModelDelay)->Arg(100)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
