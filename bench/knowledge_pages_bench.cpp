// The knowledge and search pages over a large account: GET /knowledge and /knowledge/graph.json
// for a user with 5,000 entities and 10,000 edges, and GET /search over 1,000 contents, each
// served by the whole web router on a loopback port, beside the raw queries the page makes, in
// the same run over the same data. Reports p50 and p99 (ms) of each and the bytes sent; the goal
// is a page at most 1.3 times its raw queries. Sizes: VELKA_BENCH_KNOWLEDGE ("5000,10000,1000").

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include "common/storage/db/session_store.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "html_router/router_factory.hpp"
#include "html_router/session/auth_session.hpp"
#include "test_server.hpp"
#include "testing/database.hpp"

namespace {

namespace asio = boost::asio;
namespace types = common::storage::types;
using common::storage::db::SurrealDbClient;
using Clock = std::chrono::steady_clock;
using platform::http::testing::TestClient;
using platform::http::testing::TestServer;

// Serves as the stored user's id, the owner of all seeded rows and the id inside the session, so
// the pages and the raw queries read the same account.
constexpr std::string_view kUser = "bench-knowledge-user";

struct Sizes {
    std::size_t entities = 5000, edges = 10000, contents = 1000;
};

// The char between the numbers swallows each comma, so "100,200,50" gives 100 entities, 200 edges
// and 50 contents. A list cut short keeps the defaults for the rest: "100" changes only the
// entities, because extraction stops once the stream has ended.
Sizes sizes() {
    Sizes s;
    if (const char* text = std::getenv("VELKA_BENCH_KNOWLEDGE")) {
        char comma;
        std::istringstream in(text);
        in >> s.entities >> comma >> s.edges >> comma >> s.contents;
    }
    return s;
}

// Waits for the coroutine's result, so seeding and the raw queries can be written as plain
// sequential calls.
template <class T>
T run(asio::awaitable<T> work) {
    return ::testing::database::run(std::move(work));
}

// Turns a failed result into an exception naming the step, so a failed seed or query stops the
// benchmark instead of being timed as a fast answer.
template <class T>
void check(const common::Result<T>& result, std::string_view what) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().debug()));
}

std::vector<float> unit_vector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> v(1536);
    float norm = 0;
    for (auto& x : v) norm += (x = normal(random)) * x;
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// One query creates a whole batch of edges from the $edges parameter. The rows carry bare ids,
// which type::thing turns into record ids, and each edge gets the id supplied with it.
constexpr std::string_view kRelateBatch = R"(
FOR $e IN $edges {
    LET $from = type::thing('knowledge_entity', $e.in_id);
    LET $to = type::thing('knowledge_entity', $e.out_id);
    RELATE $from -> (type::thing('relates_to', $e.id)) -> $to
        SET metadata.user_id = $e.user_id, metadata.source_id = 'bench', metadata.relationship_type = $e.kind;
};
)";

// The database and session store are shared pointers because the router's state holds them too.
// The server is optional since it can only be built once that state exists.
struct World {
    std::shared_ptr<const SurrealDbClient> db;
    std::shared_ptr<const common::storage::db::SessionStore> store;
    std::optional<TestServer> server;
    std::string cookie;
    Sizes size;
};

// The static initialiser runs the seeding on the first call, and later calls return the same
// world, so all six benchmarks share one data set. If seeding throws, the static stays
// uninitialised and the next call starts again with a new database.
World& world() {
    static World* made = [] {
        auto* made = new World;  // lives as long as the process
        auto& w = *made;
        w.size = sizes();
        auto fresh = ::testing::database::fresh_database(::testing::database::Transport::Memory, true);
        if (!fresh) throw std::runtime_error(fresh.error());
        w.db = std::make_shared<const SurrealDbClient>(std::move(*fresh));
        const auto& db = *w.db;
        auto store = run(common::storage::db::create_session_store(db));
        check(store, "session store");
        w.store = std::make_shared<const common::storage::db::SessionStore>(std::move(*store));

        // No sign-in takes place, as the session is written straight to the store below, so the
        // password is only a filler.
        types::User user;
        user.id = std::string(kUser);
        user.email = user.id + "@example.com";
        user.password = "hash";
        user.timezone = "UTC";
        check(run(db.store_item(user)), "user");

        // The pages never use the entities' vector index, and filling it with 5,000 vectors takes
        // the engine far longer than the run: the benchmark's database goes without it.
        check(types::expect_all_ok(run(db.query("REMOVE INDEX IF EXISTS idx_embedding_entities ON knowledge_entity;"))),
              "vector index");

        // A fixed seed makes the word choices and edge endpoints come from the same sequence of
        // draws in each run. The edge ids come from new_uuid_v4, which does not use this
        // generator.
        std::mt19937 random(7);
        const char* categories[] = {"Work", "Home", "Reading", "Travel"};
        const char* words[] = {"orbit", "harbour", "lantern", "meadow", "quartz", "saddle", "tundra", "violet"};
        std::vector<types::TextContent> contents;
        for (std::size_t i = 0; i < w.size.contents; ++i) {
            std::string text;
            // Sixty draws from eight words give each word about 7.5 occurrences per text, so
            // nearly every content contains both "lantern" and "meadow" and the search has almost
            // the whole set to rank.
            for (int k = 0; k < 60; ++k) text += std::string(words[random() % 8]) + " ";
            contents.push_back(types::TextContent::make(text, "context " + std::to_string(i), categories[i % 4],
                                                        std::nullopt, std::nullopt, user.id));
        }
        // Stores 200 at a time, with std::min cutting the last batch short: 450 contents go in as
        // 200, 200 and 50.
        for (std::size_t at = 0; at < contents.size(); at += 200) {
            std::vector<types::TextContent> batch(contents.begin() + at,
                                                  contents.begin() + std::min(at + 200, contents.size()));
            check(run(db.store_items(batch)), "contents");
        }

        std::vector<std::string> ids;
        std::vector<types::KnowledgeEntity> batch;
        for (std::size_t i = 0; i < w.size.entities; ++i) {
            // Entities are spread over the contents in turn: with 5,000 and 1,000, content 0 gets
            // entities 0, 1000, 2000, 3000 and 4000. With no contents a fixed source is used,
            // which also avoids a modulo by zero. The trailing index keeps the names distinct.
            auto entity = types::KnowledgeEntity::make(
                contents.empty() ? "bench" : contents[i % contents.size()].id,
                fmt::format("{} {} {}", words[random() % 8], words[random() % 8], i),
                fmt::format("An entity about {} and {}", words[random() % 8], words[random() % 8]),
                static_cast<types::KnowledgeEntityType>(i % 5), std::nullopt, unit_vector(random), user.id);
            // The id must be copied before the entity is moved into the batch on the next line;
            // the edges pick their ends from this list.
            ids.push_back(entity.id);
            batch.push_back(std::move(entity));
            // The second condition flushes the last, possibly partial, batch; without it the
            // remainder after the last full 200 would never be stored.
            if (batch.size() == 200 || i + 1 == w.size.entities) {
                check(run(db.store_items(batch)), "entities");
                batch.clear();
            }
        }
        platform::surreal::Array edges;
        // Without entities there is nothing to connect, and the check also keeps the modulo below
        // from dividing by zero.
        for (std::size_t i = 0; i < w.size.edges && !ids.empty(); ++i) {
            // Both ends are drawn independently, so an edge may join an entity to itself and a
            // pair may be joined more than once. Two edges in three are "relates_to", the third is
            // "uses".
            edges.push_back(platform::surreal::Object{{"id", types::new_uuid_v4()},
                                                      {"in_id", ids[random() % ids.size()]},
                                                      {"out_id", ids[random() % ids.size()]},
                                                      {"user_id", user.id},
                                                      {"kind", std::string(i % 3 ? "relates_to" : "uses")}});
            if (edges.size() == 500 || i + 1 == w.size.edges) {
                platform::surreal::Object params{{"edges", std::move(edges)}};
                auto answer = run(db.query(std::string(kRelateBatch), std::move(params)));
                check(types::expect_all_ok(answer), "edges");
                // The array was moved into the parameters, so it is assigned anew to start the
                // next batch from a known empty state.
                edges = {};
            }
        }

        auto openai = std::make_shared<const platform::openai::Client>("key", "http://127.0.0.1:9");
        // The router gets the same database client and session store that the benchmarks use, so a
        // page and its raw queries differ in the work done and not in the data.
        auto state = std::make_shared<const html_router::HtmlState>(
            html_router::HtmlState::create(w.db, openai, w.store, {}, nullptr));
        w.server.emplace(html_router::html_routes(state));
        auto session = common::storage::db::new_session_id();
        // Saving a record with the user's id through the router's own store, then sending its id
        // as the cookie, makes the requests arrive as a signed-in user.
        common::storage::db::SessionRecord record{
            *session, {{std::string(html_router::session::kUserSessionKey), user.id}}, false,
            w.store->expiry_from_now(false)};
        check(run(w.store->save(record)), "session");
        w.cookie = "session=" + *session;
        return made;
    }();
    return *made;
}

// Times each iteration itself and reports p50 and p99 (ms) and the bytes of the last answer.
template <class F>
void timed(benchmark::State& state, F&& once) {
    world();  // seeded before the first timed iteration
    std::vector<double> samples;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Only the call itself lies between the two clock readings; storing the sample happens
        // after the second one.
        auto start = Clock::now();
        bytes = once();
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        samples.push_back(ms);
        // The library expects seconds, and it uses this value only because the benchmarks are
        // registered with UseManualTime.
        state.SetIterationTime(ms / 1000);
    }
    std::ranges::sort(samples);
    // Picks by rank from the sorted samples, so the sort must come first and at least one sample
    // must exist. With 20 samples p50 is index 10 and p99 is index 19 (19.8 cut down); with 50,
    // p99 is index 49. At both registered counts p99 is therefore the slowest run. The std::min
    // keeps a quantile of 1 inside the vector.
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// A new client is made for each request, so its setup is part of the page's time. Any status but
// 200 throws, which keeps a redirect or an error page from counting as a quick answer. The size
// returned is that of the body, without headers.
std::size_t page(const std::string& target) {
    auto& w = world();
    TestClient client(w.server->port());
    auto reply = client.get(target, {{"Cookie", w.cookie}});
    if (reply.status != 200) throw std::runtime_error(fmt::format("{} answered {}", target, reply.status));
    return reply.body.size();
}

void BM_KnowledgePage(benchmark::State& state) {
    timed(state, [] { return page("/knowledge"); });
}

// Six queries run one after another, each checked for failure. They go through the same client as
// the router, and the zero returned means that no page was sent.
void BM_KnowledgePageRawQueries(benchmark::State& state) {
    timed(state, [] {
        const auto& db = *world().db;
        std::string id(kUser);
        check(run(types::User::load_user(id, db)), "user");
        check(run(types::User::get_entity_types(id, db)), "types");
        check(run(types::User::get_user_categories(id, db)), "categories");
        auto entities = run(types::User::get_knowledge_entities(id, db));
        check(entities, "entities");
        check(run(types::User::get_knowledge_relationships(id, db)), "relationships");
        check(run(types::User::get_user_conversations(id, db)), "conversations");
        return std::size_t{0};
    });
}

void BM_KnowledgeGraphJson(benchmark::State& state) {
    timed(state, [] { return page("/knowledge/graph.json"); });
}

// The graph's baseline needs only three queries: the user, the entities and the relationships.
void BM_KnowledgeGraphRawQueries(benchmark::State& state) {
    timed(state, [] {
        const auto& db = *world().db;
        std::string id(kUser);
        check(run(types::User::load_user(id, db)), "user");
        check(run(types::User::get_knowledge_entities(id, db)), "entities");
        check(run(types::User::get_knowledge_relationships(id, db)), "relationships");
        return std::size_t{0};
    });
}

void BM_SearchPage(benchmark::State& state) {
    // The plus sign stands for a space in a query string, so this is the same search as the
    // "lantern meadow" of the raw queries.
    timed(state, [] { return page("/search?query=lantern+meadow"); });
}

void BM_SearchRawQueries(benchmark::State& state) {
    timed(state, [] {
        const auto& db = *world().db;
        std::string id(kUser);
        check(run(types::User::load_user(id, db)), "user");
        check(run(types::User::get_user_conversations(id, db)), "conversations");
        // The lambda captures db and id by reference, which holds because run finishes the
        // coroutine before this statement ends.
        check(run([&]() -> asio::awaitable<common::Result<void>> {
                  using namespace asio::experimental::awaitable_operators;
                  auto contents = types::TextContent::search(db, "lantern meadow", id, 10);
                  auto entities = types::KnowledgeEntity::search(db, "lantern meadow", id, 10);
                  // Neither search starts until it is awaited here, and the operator then runs
                  // both concurrently. A failure comes back as an ordinary value, so it does not
                  // cancel the other search, and both results have to be checked.
                  auto [a, b] = co_await (std::move(contents) && std::move(entities));
                  if (!a) co_return std::unexpected(a.error());
                  if (!b) co_return std::unexpected(b.error());
                  co_return common::Result<void>{};
              }()),
              "searches");
        return std::size_t{0};
    });
}

}  // namespace

// Whichever benchmark runs first pays for the seeding, before its own timed loop. The fixed
// iteration counts also set the number of samples behind the percentiles: 20 for the knowledge
// pages and 50 for the searches.
BENCHMARK(BM_KnowledgePageRawQueries)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgePage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeGraphRawQueries)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeGraphJson)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRawQueries)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPage)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
