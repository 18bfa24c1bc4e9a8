// retrieve_entities against the `dbhost serve` of scripts/bench (VELKA_BENCH_SURREAL, root
// credentials in SURREALDB_USERNAME / SURREALDB_PASSWORD), with the fake model service answering
// at once. Per corpus: two users of the same size (5-10 entities per content of 10 chunks, graph
// degree 2-20), seeded in bound INSERT batches; then per query (a content's topic) the end-to-end
// time, each stage, and the same queries issued directly on the same data, with database round
// trips and bytes moved (counted by a loopback proxy in front of the server). Corpora:
// VELKA_BENCH_RETRIEVAL ("1000x1536" by default; "1000x1536,5000x1536,20000x256" for the larger
// ones too). A corpus "1000x1536+20" seeds 20 other users beside the measured one, all on the same
// vocabulary, and a second database holding the measured user alone: both are asked the same
// common-word queries (which match nearly every chunk of every user), so other users' rows show
// in retrieval's and /search's times as the ratio of the two. Seeding is bound by the engine's vector and full-text indexes, about 40-120 rows/s
// each, not by the batches (rows alone go in at about 2,000/s): so the rows go in first and the
// indexes are built after them, side by side. Even so 20000x256 (228,000 rows) seeds in about 20
// minutes, so the larger corpora stay opt-in; each corpus that runs prints its rows.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "bench_row.hpp"
#include "tools/corpus.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/utils/embedding.hpp"
#include "composite_retrieval/fts.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "run_on.hpp"
#include "testing/fake_model_service.hpp"
#include "ws_proxy.hpp"

namespace {

namespace asio = boost::asio;
namespace surreal = platform::surreal;
namespace types = common::storage::types;
namespace stages = composite_retrieval::pipeline::stages;
using common::storage::db::SurrealDbClient;
using composite_retrieval::pipeline::RetrievalContext;
using composite_retrieval::pipeline::RetrievalTuning;
using Clock = std::chrono::steady_clock;
using bench::Corpus;
using bench::seed_user;

// An unset variable and one set to nothing both come back as an empty string, so callers test for
// emptiness or a prefix and never handle null.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The steady clock cannot be set back or forward while a run is timed, so a difference is never
// negative.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Runs on a database that has no rows yet, before seeding: migrations first, then the dimension
// setting, then the vector indexes where the size calls for it. A failed step throws, so a corpus
// is not seeded on half a schema.
asio::awaitable<void> prepare_schema(const SurrealDbClient& db, std::size_t dims) {
    if (auto migrated = co_await db.apply_migrations(); !migrated)
        throw std::runtime_error("migrations: " + migrated.error().display());
    surreal::Object params{{"dims", dims}};
    auto set = co_await db.query("UPDATE system_settings:current SET embedding_dimensions = $dims;", std::move(params));
    if (auto ok = types::expect_ok(set, 0); !ok) throw std::runtime_error(ok.error().display());
    // At 1536 the indexes stay as the migrations made them. At another size, say 256, both are
    // dropped and defined again, with the number written into the text twice through {0}.
    if (dims != 1536) {
        // Redefined on empty tables, before any row: a populated HNSW index is never rebuilt.
        auto redefined = co_await db.query(fmt::format(
            "REMOVE INDEX idx_embedding_chunks ON text_chunk; "
            "DEFINE INDEX idx_embedding_chunks ON text_chunk FIELDS embedding HNSW DIMENSION {0}; "
            "REMOVE INDEX idx_embedding_entities ON knowledge_entity; "
            "DEFINE INDEX idx_embedding_entities ON knowledge_entity FIELDS embedding HNSW DIMENSION {0};",
            dims));
        // The request holds four statements, so all their answers are checked, whereas the single
        // UPDATE above needs only answer 0.
        if (auto ok = types::expect_all_ok(redefined); !ok) throw std::runtime_error(ok.error().display());
    }
}

// ---- The raw queries: the same texts, sent directly, with the same concurrency ----------------

constexpr std::string_view kLoad = "SELECT * OMIT embedding FROM $things WHERE user_id = $user_id";
// The inner SELECT narrows by source and the outer one by user. The table is a parameter, so one
// text loads both knowledge_entity and text_chunk rows, and the embeddings are left out to keep
// the vectors off the wire.
constexpr std::string_view kLoadOfSources =
    "SELECT * FROM (SELECT * OMIT embedding FROM type::table($table) WHERE source_id IN $source_ids) "
    "WHERE user_id = $user_id";

// The rows are awaited and dropped, because only the time and the traffic of the query matter
// here. A failed request throws, which ends the measurement instead of recording a fast failure.
asio::awaitable<void> raw(const SurrealDbClient& db, std::string text, surreal::Object params) {
    auto answer = co_await db.client().query(std::move(text), std::move(params));
    if (!answer) throw std::runtime_error(answer.error().message);
}

// One id query, then the load of the ids it found.
asio::awaitable<void> raw_search(const SurrealDbClient& db, std::string text, surreal::Object params, std::string user) {
    // The text must select an id column, since the ids of its first statement are what the second
    // query loads. Text and parameters are taken by value so that they live in the coroutine frame
    // while several searches run together.
    auto answer = co_await db.client().query(std::move(text), std::move(params));
    if (!answer || answer->empty()) throw std::runtime_error("raw search failed");
    surreal::Array things;
    if (const auto* rows = (*answer)[0].result.as_array())
        for (const auto& row : *rows) things.push_back(row["id"]);
    // A search that finds nothing costs one round trip instead of two.
    if (things.empty()) co_return;
    surreal::Object load{{"things", std::move(things)}, {"user_id", user}};
    co_await raw(db, std::string(kLoad), std::move(load));
}

// One id query with the parameters bound to it. It returns ids and scores or distances only;
// raw_search fetches the rows afterwards.
struct SearchTexts {
    std::string text;
    surreal::Object params;
};

// The four queries come in a fixed order: entities by vector (15), chunks by vector (20), entities
// by full text (10), chunks by full text (20). raw_searches_at_once picks them by index, so adding
// or removing one means changing it too.
std::vector<SearchTexts> search_texts(const std::vector<float>& embedding, const std::string& terms, const std::string& user) {
    // k serves twice, as the neighbour count inside the operator and as the LIMIT. For 15 the
    // operator reads <|15,40|>, where 40 is how many candidates the HNSW search keeps. These two
    // numbers are part of the text, while user, limit and embedding are bound.
    auto knn = [&](std::string_view table, std::size_t k) {
        return SearchTexts{fmt::format("SELECT id, vector::distance::knn() AS distance FROM {} WHERE user_id = $user_id "
                                       "AND embedding <|{},40|> $embedding LIMIT $limit",
                                       table, k),
                           surreal::Object{{"user_id", user}, {"limit", k}, {"embedding", surreal::Value(embedding)}}};
    };
    // The score number refers to the match operator with the same number, so score(0) belongs to
    // @0@ and score(1) to @1@. An entity that matches only in its description has no score for its
    // name; the 0 put in its place keeps the sum a number, as in 0 + 2.5.
    const std::string one = "IF search::score(0) != NONE THEN search::score(0) ELSE 0 END";
    const std::string two = "IF search::score(1) != NONE THEN search::score(1) ELSE 0 END";
    // In the full-text queries the match runs over the rows of all users, and the outer SELECT
    // then keeps the one user's rows before sorting and cutting. Other users' hits therefore
    // cannot use up the limit, but they do add work, which is what the crowded corpora measure.
    return {knn("knowledge_entity", 15), knn("text_chunk", 20),
            {fmt::format("SELECT id, fts_score FROM (SELECT id, user_id, ({}) + ({}) AS fts_score FROM knowledge_entity "
                         "WHERE (name @0@ $terms OR description @1@ $terms)) WHERE user_id = $user_id ORDER BY fts_score "
                         "DESC LIMIT $limit",
                         one, two),
             surreal::Object{{"terms", terms}, {"user_id", user}, {"limit", 10}}},
            {fmt::format("SELECT id, fts_score FROM (SELECT id, user_id, {} AS fts_score FROM text_chunk WHERE (chunk "
                         "@0@ $terms)) WHERE user_id = $user_id ORDER BY fts_score DESC LIMIT $limit",
                         one),
             surreal::Object{{"terms", terms}, {"user_id", user}, {"limit", 20}}}};
}

// Up to eight queries in all, as each search is followed by its own load. The && resumes when the
// four are done, and an exception in one cancels the others and reaches the caller. The vector is
// a by-value parameter, so it outlives the searches reading from it.
asio::awaitable<void> raw_searches_at_once(const SurrealDbClient& db, std::vector<SearchTexts> s, std::string user) {
    using namespace asio::experimental::awaitable_operators;
    co_await (raw_search(db, s[0].text, s[0].params, user) &&
              raw_search(db, s[1].text, s[1].params, user) &&
              raw_search(db, s[2].text, s[2].params, user) &&
              raw_search(db, s[3].text, s[3].params, user));
}

// The double arrow follows edges in both directions. The order by id matters because
// raw_neighbours stops after six ends: without it the six could differ from run to run.
constexpr std::string_view kEdges =
    "SELECT * FROM array::distinct(type::thing('knowledge_entity', $entity_id)<->relates_to) "
    "WHERE metadata.user_id = $user_id ORDER BY id";

// The neighbour look-ups of the seeds at once: edges, then the neighbours' load.
asio::awaitable<void> raw_neighbours(const SurrealDbClient& db, std::string seed, std::string user) {
    // The first of two dependent queries: the neighbours' ids are known only once the edges have
    // come back, so the look-ups of one seed cannot overlap, though those of different seeds can.
    surreal::Object params{{"entity_id", seed}, {"user_id", user}};
    auto answer = co_await db.client().query(std::string(kEdges), std::move(params));
    if (!answer || answer->empty()) throw std::runtime_error("raw edges failed");
    surreal::Array things;
    if (const auto* rows = (*answer)[0].result.as_array())
        for (const auto& row : *rows) {
            // Either end of an edge can be the seed, so both are looked at and the seed itself is
            // dropped: an edge from a to the seed gives a, an edge from the seed to b gives b.
            // Ends that are not record ids are passed over, and at most six are kept.
            for (const char* end : {"in", "out"}) {
                const auto* id = row[end].as_record_id();
                if (id && surreal::raw_key(*id->key) != seed && things.size() < 6) things.push_back(row[end]);
            }
        }
    // A seed without neighbours ends after its edge query and sends no load.
    if (things.empty()) co_return;
    surreal::Object load{{"things", std::move(things)}, {"user_id", user}};
    co_await raw(db, std::string(kLoad), std::move(load));
}

// ---- Measuring ------------------------------------------------------------------------------

struct Samples {
    // Kept in the order of recording until pct first sorts them in place. That is why pct is not
    // const and why the printing helpers take their samples by non-const reference.
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double pct(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        // The nearest rank, rounded. With 20 values, p = 0.5 gives 0.5 * 19 + 0.5 = 10, the
        // eleventh smallest, and p = 0.99 gives 19.31, cut to 19, the largest. So the p99 printed
        // for 20 queries is their slowest one.
        auto at = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
        return values[std::min(at, values.size() - 1)];
    }
};

using bench::run_on;

// The value of a step that must succeed; otherwise its error is printed and the run ends.
template <class T>
T must(common::Result<T> done, const char* step) {
    // Leaving through std::exit does not run the destructors of main's locals, so neither the pool
    // nor the relay is shut down in order on this path.
    if (!done) {
        std::printf("retrieval_bench: %s failed: %s\n", step, done.error().display().c_str());
        std::exit(1);
    }
    // A Result<void> has nothing to move out, so for it this return is discarded at compile time
    // and the function returns void.
    if constexpr (!std::is_void_v<T>) return std::move(*done);
}


// The users of a corpus besides the measured one: "bench-user-b", then "bench-other-<i>".
std::string other_user(std::size_t i) { return i == 0 ? "bench-user-b" : fmt::format("bench-other-{}", i); }

// Both searches run at once, as their awaitables are joined by &&. They report failure as a Result
// and not by throwing, so a failed one does not cancel the other; if both fail, the error of the
// content search is the one returned.
asio::awaitable<common::Result<void>> search_page_queries(const SurrealDbClient& db, std::string query, std::string user) {
    using namespace asio::experimental::awaitable_operators;
    auto contents = types::TextContent::search(db, query, user, 10);
    auto entities = types::KnowledgeEntity::search(db, query, user, 10);
    auto [a, b] = co_await (std::move(contents) && std::move(entities));
    if (!a) co_return std::unexpected(a.error());
    if (!b) co_return std::unexpected(b.error());
    co_return common::Result<void>{};
}

// Each query adds one value to all three, so their medians rest on the same set of queries.
struct CrowdTimes {
    Samples retrieval, fts_chunks, search_page;
};

// Common-word queries for `user` on one database: retrieval end to end, the full-text chunk search
// alone, and the two searches of the /search page.
CrowdTimes time_common_words(asio::thread_pool& pool, const SurrealDbClient& db, const platform::openai::Client& openai,
                             const std::string& user) {
    CrowdTimes times;
    // The generator is local with a fixed seed, so each call asks the same queries in the same
    // order. The ratio of two calls on different databases then reflects the databases and not the
    // words drawn.
    std::mt19937 queries(7);
    // The first three rounds only warm things up and are left out below, which leaves 20 samples
    // per measure.
    for (int q = 0; q < 23; ++q) {
        const std::string query = bench::words(queries, 2);
        auto t = Clock::now();
        must(run_on(pool, composite_retrieval::retrieve_entities(db, openai, query, user, std::nullopt)), "crowd retrieval");
        const double retrieval_ms = ms_since(t);
        t = Clock::now();
        must(run_on(pool, composite_retrieval::fts::find_items_by_fts<types::TextChunk>(20, query, db,
                                                                                          types::TextChunk::table_name, user)),
             "crowd full-text search");
        const double fts_ms = ms_since(t);
        t = Clock::now();
        // Timed as one span for both searches, so it is close to the slower of the two and not to
        // their sum.
        must(run_on(pool, search_page_queries(db, query, user)), "crowd /search");
        const double search_ms = ms_since(t);
        if (q < 3) continue;
        times.retrieval.add(retrieval_ms);
        times.fts_chunks.add(fts_ms);
        times.search_page.add(search_ms);
    }
    return times;
}

// Both databases hold the same rows for the measured user, so the bracketed figures are the
// baseline. The full-text chunk search is printed here only; the other two measures also get a row
// with a goal.
void print_crowd(const std::string& corpus_name, std::size_t others, CrowdTimes& crowd, CrowdTimes& alone) {
    std::printf("  common-word queries beside %zu other users' rows (p50 ms, the user alone in brackets):\n", others);
    std::printf("    retrieve_entities %.2f (%.2f), full-text chunk search %.2f (%.2f), /search queries %.2f (%.2f)\n",
                crowd.retrieval.pct(0.5), alone.retrieval.pct(0.5), crowd.fts_chunks.pct(0.5), alone.fts_chunks.pct(0.5),
                crowd.search_page.pct(0.5), alone.search_page.pct(0.5));
    auto row = [&](const std::string& what, Samples& ours, Samples& reference) {
        // A ratio of medians, which one slow query barely moves: 3 ms beside the others against 2
        // ms alone is 1.5 and still meets the goal.
        const double ratio = ours.pct(0.5) / reference.pct(0.5);
        bench_row(corpus_name + " beside " + std::to_string(others) + " users on the same words, " + what +
                      " p50 ms (reference the user alone)",
                  bench_fixed(ours.pct(0.5)), bench_fixed(reference.pct(0.5)), bench_fixed(ratio) + "x", "<= 1.5x",
                  ratio <= 1.5 ? "met" : "MISSED");
    };
    row("retrieval", crowd.retrieval, alone.retrieval);
    row("/search queries", crowd.search_page, alone.search_page);
}

}  // namespace

// For each corpus, main connects through the counting relay, seeds a database or reuses one, then
// puts each query through three passes: retrieval as a whole, its stages one by one, and the raw
// queries. Running without a server address is a normal exit with 0; a failed connection or
// retrieval ends with 1.
int main() {
    // Each corpus seeds for minutes: its lines show as they are printed, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string address = env("VELKA_BENCH_SURREAL");
    if (!address.starts_with("ws://")) {
        std::printf("retrieval_bench: VELKA_BENCH_SURREAL is not set (scripts/bench starts a server and sets it)\n");
        return 0;
    }
    struct CorpusSpec {
        Corpus corpus;
        // With one other user the corpus gets the main measurements only; the comparison with a
        // second database starts at two.
        std::size_t others = 1;  // users beside the measured one
    };
    std::vector<CorpusSpec> corpora;
    {
        std::stringstream list(env("VELKA_BENCH_RETRIEVAL").empty() ? "1000x1536" : env("VELKA_BENCH_RETRIEVAL"));
        std::string item;
        // An item without an x is skipped silently, while one whose parts are not numbers makes
        // std::stoul throw.
        while (std::getline(list, item, ','))
            if (auto x = item.find('x'); x != std::string::npos) {
                const auto plus = item.find('+');
                // For "1000x1536+20" x is 4 and plus is 9, so the dimensions are the 9 - 4 - 1 = 4
                // characters after the x, and 20 is the number of others. Without a plus the
                // length comes out huge and substr stops at the end of the item.
                corpora.push_back({{std::stoul(item.substr(0, x)), std::stoul(item.substr(x + 1, plus - x - 1))},
                                   plus == std::string::npos ? 1 : std::stoul(item.substr(plus + 1))});
            }
    }
    // These threads carry both the relay and the benchmark's coroutines, while main itself waits
    // for their results.
    asio::thread_pool pool(4);
    auto relay = bench::start_ws_proxy(pool.get_executor(), address);
    // The counters are shared by everything that goes through the relay, so a measurement takes
    // them before and after and must have no other query running meanwhile.
    auto& traffic = *relay.traffic;
    const std::string proxied = relay.address;

    testing::FakeModelService fake;
    platform::openai::Client openai("bench", fake.base_url());
    constexpr int kQueries = 20;
    constexpr int kWarmup = 3;

    for (const auto& [corpus, others] : corpora) {
        // VELKA_BENCH_RETRIEVAL_DATABASE names a database this benchmark seeded before, to time the
        // queries again without seeding it anew.
        const std::string reused = env("VELKA_BENCH_RETRIEVAL_DATABASE");
        // The time in the name gives each seeding run a database of its own, so old rows never mix
        // with new ones.
        auto db_name = reused.empty() ? fmt::format("retrieval_{}x{}_{}", corpus.chunks, corpus.dims, std::time(nullptr)) : reused;
        // The relay's address is used and not the server's own, as traffic that bypassed the relay
        // would not be counted.
        auto connected = run_on(pool, SurrealDbClient::connect(proxied, env("SURREALDB_USERNAME"), env("SURREALDB_PASSWORD"),
                                                               "velka_bench", db_name));
        if (!connected) {
            std::printf("retrieval_bench: cannot connect: %s\n", connected.error().message.c_str());
            return 1;
        }
        const SurrealDbClient& db = *connected;
        // Seeding and the later choice of queries draw from this one generator. With a reused
        // database no draws go into seeding, so the queries asked then are not the same ones as in
        // the run that seeded it.
        std::mt19937 rng(42);
        std::size_t rows = 0;
        double rows_s = 0, seed_s = 0;
        std::vector<bench::DeferredIndex> deferred;
        if (reused.empty()) {
            run_on(pool, prepare_schema(db, corpus.dims));
            // Must come after the schema, which defines the indexes, and before the first row.
            // What it returns is needed to build them again after the rows.
            deferred = run_on(pool, bench::defer_search_indexes(db));
            const auto seeding = Clock::now();
            // The measured user goes first, so its rows depend only on the first draws from seed
            // 42. The database that holds this user alone starts from the same seed and relies on
            // that order.
            rows = run_on(pool, seed_user(db, corpus, "bench-user-a", rng));
            for (std::size_t i = 0; i < others; ++i) rows += run_on(pool, seed_user(db, corpus, other_user(i), rng));
            // Taken before the index build, and seed_s after it, both from the same start. Their
            // difference is the index time printed below.
            rows_s = ms_since(seeding) / 1000;
            run_on(pool, bench::build_deferred_indexes(db, deferred));
            seed_s = ms_since(seeding) / 1000;
        }
        if (!reused.empty())
            std::printf("\n== %zu chunks per user at %zu dimensions, %zu users: database %s as seeded before\n",
                        corpus.chunks, corpus.dims, others + 1, reused.c_str());
        else
            std::printf("\n== %zu chunks per user at %zu dimensions, %zu users: %zu rows seeded in %.1f s (%.0f rows/s), "
                        "of which rows %.1f s and their %zu vector and full-text indexes %.1f s\n",
                        corpus.chunks, corpus.dims, others + 1, rows, seed_s, double(rows) / seed_s, rows_s, deferred.size(),
                        seed_s - rows_s);

        Samples e2e, raw_e2e, embed, collect, expand, attach, rerank, assemble, raw_searches, slowest_single;
        Samples trips, bytes, raw_trips, raw_bytes;
        const std::string user = "bench-user-a";
        for (int q = 0; q < kWarmup + kQueries; ++q) {
            // A content has 10 chunks, so 1000 chunks give topics 0 to 99. The corpus needs at
            // least 10 chunks for the division to leave a usable range.
            const std::string query = bench::topic_of(user, rng() % (corpus.chunks / 10));
            const bool measured = q >= kWarmup;
            // End to end.
            auto before_up = traffic.up.load(), before_down = traffic.down.load(), before_frames = traffic.frames.load();
            auto started = Clock::now();
            auto found = run_on(pool, composite_retrieval::retrieve_entities(db, openai, query, user, std::nullopt));
            const double e2e_ms = ms_since(started);
            if (!found) {
                std::printf("retrieval failed: %s\n", found.error().display().c_str());
                return 1;
            }
            if (measured) {
                e2e.add(e2e_ms);
                // The difference in frames stands for the round trips of this one retrieval; it is
                // read before the staged pass sends anything.
                trips.add(double(traffic.frames.load() - before_frames));
                bytes.add(double(traffic.up.load() - before_up + traffic.down.load() - before_down));
            }
            // Stage by stage on a context of its own.
            RetrievalContext context(db, openai, query, user, RetrievalTuning::defaults(), std::nullopt);
            auto t = Clock::now();
            // The stages share one context and each builds on what the earlier ones left in it, so
            // their order is fixed. Each is timed alone, and the work between them falls outside
            // the timers.
            must(run_on(pool, stages::embed(context)), "embed");
            const double embed_ms = ms_since(t);
            t = Clock::now();
            must(run_on(pool, stages::collect_candidates(context)), "collect_candidates");
            const double collect_ms = ms_since(t);
            // Chosen between two timed stages, from the candidates as they stand before the graph
            // is expanded. The raw pass looks up these same ids, so its time holds no seed
            // selection.
            auto seeds = stages::select_graph_seeds(context.entity_candidates, 0.40f, 5);
            // The chunk sources no entity candidate covers: retrieval loads their entities beside
            // the neighbour look-ups, so the raw queries do too.
            auto uncovered = stages::uncovered_chunk_sources(context.chunk_candidates, context.entity_candidates);
            t = Clock::now();
            must(run_on(pool, stages::expand_graph(context)), "expand_graph");
            const double expand_ms = ms_since(t);
            t = Clock::now();
            must(run_on(pool, stages::attach_chunks(context)), "attach_chunks");
            const double attach_ms = ms_since(t);
            std::vector<std::string> sources;
            for (const auto& e : context.entities) sources.push_back(e.entity.source_id);
            // std::unique removes only neighbouring repeats, hence the sort: b, a, b becomes a, b,
            // b and then a, b. Several entities can share a source, and each source should be
            // asked for once.
            std::sort(sources.begin(), sources.end());
            sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
            t = Clock::now();
            run_on(pool, stages::rerank(context));
            const double rerank_ms = ms_since(t);
            t = Clock::now();
            // Assembling is a plain call and not a coroutine, so it runs on the main thread.
            auto assembled = stages::assemble(context);
            const double assemble_ms = ms_since(t);

            // The same queries, sent directly.
            before_up = traffic.up.load(), before_down = traffic.down.load(), before_frames = traffic.frames.load();
            started = Clock::now();
            // The reference uses the same embedding call as retrieval and counts its time, so the
            // end-to-end ratio compares what happens in the database queries and around them.
            auto vector = must(run_on(pool, common::utils::embedding::generate_embedding(openai, query, db)), "raw embedding");
            auto texts = search_texts(vector, query, user);
            const auto searches_started = Clock::now();
            run_on(pool, raw_searches_at_once(db, texts, user));
            const double raw_searches_ms = ms_since(searches_started);
            std::vector<std::string> seed_ids;
            for (const auto& s : seeds) seed_ids.push_back(s.id);
            {
                // The seeds' look-ups at once.
                std::vector<std::future<void>> all;
                // Each look-up is its own coroutine on the pool, already under way when the next
                // is started. The futures are collected so that the chunk load can wait for them
                // all.
                for (const auto& seed : seed_ids)
                    all.push_back(asio::co_spawn(pool, raw_neighbours(db, seed, user), asio::use_future));
                if (!uncovered.empty())
                    all.push_back(asio::co_spawn(
                        pool,
                        raw(db, std::string(kLoadOfSources),
                            surreal::Object{{"table", "knowledge_entity"}, {"source_ids", surreal::Value(uncovered)}, {"user_id", user}}),
                        asio::use_future));
                // Waits for each look-up and rethrows what it threw. Without this the next load
                // would overlap the look-ups and the raw time would come out too short.
                for (auto& f : all) f.get();
            }
            // The sources come from the staged pass, because the raw pass drops its rows and has
            // none to derive them from.
            run_on(pool, raw(db, std::string(kLoadOfSources),
                             surreal::Object{{"table", "text_chunk"}, {"source_ids", surreal::Value(sources)}, {"user_id", user}}));
            const double raw_ms = ms_since(started);
            if (measured) {
                // Read before the single searches below, whose traffic is not part of the raw
                // end-to-end run.
                raw_trips.add(double(traffic.frames.load() - before_frames));
                raw_bytes.add(double(traffic.up.load() - before_up + traffic.down.load() - before_down));
            }
            double slowest = 0;
            // The same four searches one after another. If they took 4, 9, 6 and 5 ms, the slowest
            // is 9, which is about what running them all at once could take at best.
            for (const auto& s : texts) {
                auto one = Clock::now();
                run_on(pool, raw_search(db, s.text, s.params, user));
                slowest = std::max(slowest, ms_since(one));
            }
            // Warm-up rounds do all the work above, so that connections and caches are in use, but
            // none of their times are kept.
            if (!measured) continue;
            raw_e2e.add(raw_ms);
            embed.add(embed_ms);
            collect.add(collect_ms);
            expand.add(expand_ms);
            attach.add(attach_ms);
            rerank.add(rerank_ms);
            assemble.add(assemble_ms);
            raw_searches.add(raw_searches_ms);
            slowest_single.add(slowest);
        }
        auto line = [](const char* name, Samples& s) { std::printf("  %-28s p50 %8.2f ms  p99 %8.2f ms\n", name, s.pct(0.5), s.pct(0.99)); };
        std::printf("%d queries of a content's three topic words for one user; the fake model service answers at once\n",
                    kQueries);
        line("retrieve_entities", e2e);
        line("  embed", embed);
        line("  collect_candidates", collect);
        line("  expand_graph", expand);
        line("  attach_chunks", attach);
        line("  rerank (no lease)", rerank);
        line("  assemble", assemble);
        line("raw queries, end to end", raw_e2e);
        line("raw: four searches at once", raw_searches);
        line("raw: slowest single search", slowest_single);
        std::printf("  round trips per query: ours %.0f, raw %.0f; bytes moved: ours %.0f, raw %.0f\n", trips.pct(0.5),
                    raw_trips.pct(0.5), bytes.pct(0.5), raw_bytes.pct(0.5));
        std::printf("  ratio end to end ours / raw (p50): %.2fx (goal <= 1.2x)\n", e2e.pct(0.5) / raw_e2e.pct(0.5));
        const double e2e_ratio = e2e.pct(0.5) / raw_e2e.pct(0.5);
        // Compares the whole candidate stage with the slowest search run alone. A value near 1
        // means the searches truly overlap; run in sequence they would add up, 24 ms against 9 in
        // the example above.
        const double concurrent_ratio = collect.pct(0.5) / slowest_single.pct(0.5);
        const std::string corpus_name = "retrieval " + std::to_string(corpus.chunks) + "x" + std::to_string(corpus.dims);
        bench_row(corpus_name + ", end to end p50 ms (reference raw queries)", bench_fixed(e2e.pct(0.5)),
                  bench_fixed(raw_e2e.pct(0.5)), bench_fixed(e2e_ratio) + "x", "<= 1.2x", e2e_ratio <= 1.2 ? "met" : "MISSED");
        bench_row(corpus_name + ", concurrent searches p50 ms (reference slowest single)", bench_fixed(collect.pct(0.5)),
                  bench_fixed(slowest_single.pct(0.5)), bench_fixed(concurrent_ratio) + "x", "<= 1.5x",
                  concurrent_ratio <= 1.5 ? "met" : "MISSED");
        std::printf("  ratio concurrent searches ours / slowest single (p50): %.2fx (goal <= 1.5x); raw concurrent / slowest: %.2fx\n",
                    collect.pct(0.5) / slowest_single.pct(0.5), raw_searches.pct(0.5) / slowest_single.pct(0.5));
        if (others < 2) continue;
        // The measured user alone, seeded from the same random state: the same rows as above.
        auto alone_db = run_on(pool, SurrealDbClient::connect(proxied, env("SURREALDB_USERNAME"), env("SURREALDB_PASSWORD"),
                                                              "velka_bench", db_name + "_alone"));
        if (!alone_db) {
            std::printf("retrieval_bench: cannot connect: %s\n", alone_db.error().message.c_str());
            return 1;
        }
        // With a reused name nothing is seeded here either, so the database with the _alone suffix
        // must already hold the user's rows.
        if (reused.empty()) {
            // A fresh generator with the seed used above, and not rng, which has moved on through
            // the other users and the queries.
            std::mt19937 same(42);
            run_on(pool, prepare_schema(*alone_db, corpus.dims));
            auto indexes = run_on(pool, bench::defer_search_indexes(*alone_db));
            run_on(pool, seed_user(*alone_db, corpus, user, same));
            run_on(pool, bench::build_deferred_indexes(*alone_db, indexes));
        }
        // The two runs follow each other and do not overlap, so neither loads the server while the
        // other is timed.
        auto crowd = time_common_words(pool, db, openai, user);
        auto alone = time_common_words(pool, *alone_db, openai, user);
        print_crowd(corpus_name, others, crowd, alone);
    }
    // A missed goal shows only in the printed rows; the exit code stays 0.
    return 0;
}
