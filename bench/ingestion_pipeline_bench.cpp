// Text tasks through one worker's pipeline against a `dbhost serve` (VELKA_BENCH_SURREAL, root
// credentials in SURREALDB_USERNAME and SURREALDB_PASSWORD), with the fake model service
// answering at once, for 5 KB texts. Prints tasks/s, chunks/s, entities/s and the share of time
// spent outside the model calls (the database's share), against the engine's own rate for
// inserting the same number of rows with the same embeddings in bound batches in this run.
// Goal: the pipeline's rows/s at least 0.8 x the engine's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"
#include "testing/fake_model_service.hpp"

namespace {

namespace asio = boost::asio;
namespace types = common::storage::types;
namespace surreal = platform::surreal;
using common::storage::db::SurrealDbClient;
using ingestion_pipeline::pipeline::DefaultPipelineServices;
using ingestion_pipeline::pipeline::GraphRecords;
using ingestion_pipeline::pipeline::LLMEnrichmentResult;
using ingestion_pipeline::pipeline::RetrievedEntity;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 12;
constexpr std::size_t kTextBytes = 5000;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The production services, with the time spent in each of their calls summed up.
class TimedServices : public DefaultPipelineServices {
public:
    using DefaultPipelineServices::DefaultPipelineServices;
    enum Step { Prepare, Retrieve, Analyze, Convert, Chunks, kSteps };
    mutable std::array<std::chrono::nanoseconds, kSteps> spent{};

    std::chrono::nanoseconds total() const {
        std::chrono::nanoseconds sum{0};
        for (auto step : spent) sum += step;
        return sum;
    }

    template <class T>
    asio::awaitable<T> timed(Step step, asio::awaitable<T> work) const {
        auto start = Clock::now();
        auto out = co_await std::move(work);
        spent[step] += Clock::now() - start;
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
    asio::awaitable<common::Result<std::vector<types::TextChunk>>> build_text_chunks(const types::TextContent& c,
                                                                                    std::size_t lo,
                                                                                    std::size_t hi) const override {
        co_return co_await timed(Chunks, DefaultPipelineServices::build_text_chunks(c, lo, hi));
    }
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

std::shared_ptr<const SurrealDbClient> open_database(asio::any_io_executor ex, const std::string& name) {
    auto connected = wait(ex, SurrealDbClient::connect(env("VELKA_BENCH_SURREAL"), env("SURREALDB_USERNAME"),
                                                       env("SURREALDB_PASSWORD"), "velka_bench", name));
    if (!connected) throw std::runtime_error(connected.error().debug());
    auto db = std::make_shared<const SurrealDbClient>(std::move(*connected));
    auto migrated = wait(ex, db->apply_migrations());
    if (!migrated) throw std::runtime_error(migrated.error().display());
    return db;
}

std::size_t count_rows(asio::any_io_executor ex, const SurrealDbClient& db, std::string text) {
    auto answer = wait(ex, db.query(std::move(text)));
    auto rows = types::statement_value(answer, 0);
    return rows && (*rows)->as_array() ? (*rows)->as_array()->size() : 0;
}

// The engine alone: the same numbers of chunk and entity rows, 1536-float embeddings, in bound
// batches of 8 chunks and one batch of entities per task.
double engine_rows_per_second(asio::any_io_executor ex, const SurrealDbClient& db, std::size_t chunks,
                              std::size_t entities) {
    auto row = [](const std::string& table, std::size_t i) {
        surreal::Object out;
        out.append("id", types::new_uuid_v4());
        out.append("created_at", types::serialize_datetime(types::utc_now()));
        out.append("updated_at", types::serialize_datetime(types::utc_now()));
        out.append("source_id", "engine");
        out.append(table == "text_chunk" ? "chunk" : "name", fmt::format("row {}", i));
        if (table == "knowledge_entity") {
            out.append("description", "d");
            out.append("entity_type", "Idea");
        }
        surreal::Array vector;
        for (float x : testing::fake_embedding(table + std::to_string(i), 1536)) vector.push_back(static_cast<double>(x));
        out.append("embedding", std::move(vector));
        out.append("user_id", "bench");
        return surreal::Value(std::move(out));
    };
    std::vector<std::pair<std::string, surreal::Array>> batches;
    for (std::size_t i = 0; i < chunks; i += 8) {
        surreal::Array batch;
        for (std::size_t j = i; j < std::min(chunks, i + 8); ++j) batch.push_back(row("text_chunk", j));
        batches.emplace_back("text_chunk", std::move(batch));
    }
    std::size_t per_task = (entities + kTasks - 1) / kTasks;
    for (std::size_t i = 0; i < entities; i += per_task) {
        surreal::Array batch;
        for (std::size_t j = i; j < std::min(entities, i + per_task); ++j) batch.push_back(row("knowledge_entity", j));
        batches.emplace_back("knowledge_entity", std::move(batch));
    }
    auto start = Clock::now();
    for (auto& [table, batch] : batches) {
        surreal::Object params{{"rows", std::move(batch)}};
        std::string text = table == "text_chunk" ? "INSERT INTO text_chunk $rows;" : "INSERT INTO knowledge_entity $rows;";
        auto answer = wait(ex, db.query(std::move(text), std::move(params)));
        if (auto ok = types::expect_all_ok(answer); !ok) throw std::runtime_error(ok.error().display());
    }
    std::chrono::duration<double> took = Clock::now() - start;
    return static_cast<double>(chunks + entities) / took.count();
}

void IngestionThroughput(benchmark::State& state) {
    if (env("VELKA_BENCH_SURREAL").empty()) {
        state.SkipWithError("VELKA_BENCH_SURREAL is not set (run through scripts/bench)");
        return;
    }
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    testing::FakeModelService model;
    for (auto _ : state) {
        auto suffix = std::to_string(::getpid()) + "_" + std::to_string(Clock::now().time_since_epoch().count());
        auto db = open_database(strand, "pipeline_" + suffix);
        common::utils::config::AppConfig config;
        config.openai_api_key = "bench";
        config.openai_base_url = model.base_url();
        auto openai = std::make_shared<const platform::openai::Client>(config.openai_api_key, config.openai_base_url);
        auto services = std::make_shared<TimedServices>(db, openai, config, nullptr);
        ingestion_pipeline::pipeline::IngestionPipeline pipeline(db, services);
        for (int i = 0; i < kTasks; ++i) {
            types::IngestionPayload payload{types::IngestionPayload::Text{five_kb_text(i), "", "bench", "bench-user"}};
            auto task = wait(strand, types::IngestionTask::create_and_add_to_db(std::move(payload), "bench-user", *db));
            if (!task) throw std::runtime_error(task.error().display());
        }

        auto start = Clock::now();
        for (int i = 0; i < kTasks; ++i) {
            auto claimed = wait(strand, types::IngestionTask::claim_next_ready(*db, "ingestion-worker-bench",
                                                                            types::utc_now(), std::chrono::seconds(300)));
            if (!claimed || !*claimed) throw std::runtime_error("no task to claim");
            auto processed = wait(strand, pipeline.process_task(std::move(**claimed)));
            if (!processed) throw std::runtime_error(processed.error().display());
        }
        std::chrono::duration<double> took = Clock::now() - start;

        auto chunks = count_rows(strand, *db, "SELECT id FROM text_chunk;");
        auto entities = count_rows(strand, *db, "SELECT id FROM knowledge_entity;");
        double seconds = took.count();
        double db_share = 1.0 - std::chrono::duration<double>(services->total()).count() / seconds;
        double pipeline_rows = static_cast<double>(chunks + entities) / seconds;
        auto engine_db = open_database(strand, "engine_" + suffix);
        double engine_rows = engine_rows_per_second(strand, *engine_db, chunks, entities);

        state.counters["tasks/s"] = kTasks / seconds;
        state.counters["chunks/s"] = static_cast<double>(chunks) / seconds;
        state.counters["entities/s"] = static_cast<double>(entities) / seconds;
        state.counters["db_share"] = db_share;
        state.counters["engine_rows/s"] = engine_rows;
        state.counters["ratio"] = pipeline_rows / engine_rows;
        fmt::print("\n{:>8} {:>9} {:>11} {:>9} {:>15} {:>15} {:>7}\n", "tasks/s", "chunks/s", "entities/s",
                   "db share", "pipeline rows/s", "engine rows/s", "ratio");
        fmt::print("{:>8.2f} {:>9.1f} {:>11.1f} {:>8.0f}% {:>15.1f} {:>15.1f} {:>6.2f}x  (goal >= 0.80x)\n\n",
                   kTasks / seconds, static_cast<double>(chunks) / seconds, static_cast<double>(entities) / seconds,
                   100 * db_share, pipeline_rows, engine_rows, pipeline_rows / engine_rows);
        auto per_task = [&](int step) {
            return std::chrono::duration<double, std::milli>(services->spent[step]).count() / kTasks;
        };
        fmt::print("per task, ms: total {:.1f}; prepare {:.1f}, similar entities {:.1f}, enrichment {:.1f}, "
                   "entity embeddings {:.1f}, chunking with embeddings {:.1f} (beside the graph write)\n\n",
                   1000 * seconds / kTasks, per_task(TimedServices::Prepare), per_task(TimedServices::Retrieve),
                   per_task(TimedServices::Analyze), per_task(TimedServices::Convert), per_task(TimedServices::Chunks));
    }
}
BENCHMARK(IngestionThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
