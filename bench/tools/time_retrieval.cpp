// Times retrieval as a chat answer runs it, on the database and model service `main` uses (the
// same SURREALDB_* and OPENAI_* environment), for the user that seed_signed_in writes:
//   time_retrieval QUESTIONS N
// makes N questions of three words of the seeded corpus, writes them to the file QUESTIONS, one
// a line, and after a few unmeasured ones prints "<p50 ms> <p99 ms>" of retrieving each in turn.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/storage/db.hpp"
#include "common/utils/config.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "platform/openai/client.hpp"
#include "tools/corpus.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserId = "bench-user";
constexpr int kWarmup = 3;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

asio::awaitable<std::expected<std::vector<double>, std::string>> time_all(std::vector<std::string> questions) {
    auto config = common::utils::config::get_config();
    if (!config) co_return std::unexpected(config.error().debug());
    auto db = co_await common::storage::db::SurrealDbClient::connect(
        config->surrealdb_address, config->surrealdb_username, config->surrealdb_password, config->surrealdb_namespace,
        config->surrealdb_database);
    if (!db) co_return std::unexpected(db.error().debug());
    platform::openai::Client openai(config->openai_api_key, config->openai_base_url);
    std::vector<double> ms;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        auto start = Clock::now();
        auto found = co_await composite_retrieval::retrieve_entities(*db, openai, questions[i], kUserId, std::nullopt);
        if (!found) co_return std::unexpected(found.error().debug());
        if (found->empty()) co_return std::unexpected("retrieval found nothing for \"" + questions[i] + "\"");
        if (i >= kWarmup) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    co_return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: time_retrieval QUESTIONS N\n");
        return 2;
    }
    std::mt19937 rng(7);
    std::vector<std::string> questions;
    std::ofstream file(argv[1]);
    for (int i = 0; i < count; ++i) {
        questions.push_back(bench::words(rng, 3));
        file << questions.back() << '\n';
    }
    file.close();
    if (!file) {
        std::fprintf(stderr, "time_retrieval: cannot write %s\n", argv[1]);
        return 1;
    }
    // The measured questions are timed after a few that warm the connection and the engine.
    std::vector<std::string> timed(questions.begin(), questions.begin() + std::min(count, kWarmup));
    timed.insert(timed.end(), questions.begin(), questions.end());
    asio::io_context context;
    auto future = asio::co_spawn(context, time_all(std::move(timed)), asio::use_future);
    context.run();
    auto ms = future.get();
    if (!ms) {
        std::fprintf(stderr, "time_retrieval: %s\n", ms.error().c_str());
        return 1;
    }
    std::printf("%.2f %.2f\n", percentile(*ms, 0.5), percentile(*ms, 0.99));
    return 0;
}
