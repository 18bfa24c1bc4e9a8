// A capture of a loopback fixture page end to end (launch, load, readability, screenshot,
// close), 20 times: its p50 and p99, and the share of a capture that browser start-up takes
// (the p50 of 20 bare launches and closes against the capture's p50).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "fixture_server.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/cdp/browser.hpp"
#include "testing/database.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

constexpr const char* kPage = R"html(<!DOCTYPE html><html><head><title>Bench page</title></head><body><article>
<h1>Bench page</h1><p>Readable text of a modest article, long enough for the readability scoring to keep it as the
main content of the page: several sentences about nothing in particular, written to be read and measured.</p>
<p>A second paragraph with a <a href="https://example.org/">link</a> and a list below it.</p>
<ul><li>one</li><li>two</li><li>three</li></ul></article></body></html>)html";

// Picks the nearest rank from a sorted copy, leaving the caller's order alone. With 20 values, p =
// 0.5 gives 0.5 * 19 + 0.5 = 10, the 11th smallest, and p = 0.99 gives 19.31, cut to 19, the
// largest. The values must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_web_capture(benchmark::State& state) {
    auto db = testing::database::fresh_database(testing::database::Transport::Memory, true);
    if (!db) {
        state.SkipWithError(db.error().c_str());
        return;
    }
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velka-capture-bench-XXXXXX";
    std::string data_dir = ::mkdtemp(pattern);
    common::utils::config::AppConfig config;
    config.data_dir = data_dir;
    ingestion_pipeline::testing::FixtureServer server;
    server.page("/page", kPage);
    ingestion_pipeline::utils::url_text_retrieval::WebCapture capture({server.endpoint()});

    std::vector<double> captures, startups;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            auto page = testing::database::run(capture.fetch_url_content(server.url("/page"), *db, "bench", config));
            captures.push_back(ms_since(start));
            if (!page) {
                state.SkipWithError(page.error().display().c_str());
                break;
            }
        }
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            {
                auto browser = platform::cdp::Browser::launch({});
                if (!browser) {
                    state.SkipWithError(browser.error().message.c_str());
                    break;
                }
            }
            startups.push_back(ms_since(start));
        }
    }
    // Removed ahead of the early return below, so the directory goes whether or not there are
    // samples.
    std::filesystem::remove_all(data_dir);
    // Keeps percentile's precondition that there is at least one value.
    if (captures.empty() || startups.empty()) return;
    state.counters["capture_p50_ms"] = percentile(captures, 0.5);
    state.counters["capture_p99_ms"] = percentile(captures, 0.99);
    state.counters["startup_p50_ms"] = percentile(startups, 0.5);
    // A ratio of two medians: a start-up of 300 ms against a capture of 1,200 ms would give 0.25.
    state.counters["startup_share"] = percentile(startups, 0.5) / percentile(captures, 0.5);
}
// One iteration already holds kRuns captures and kRuns launches, so the library is kept from
// choosing its own repeat count. Its own time covers both loops together; the counters hold the
// separate figures.
BENCHMARK(BM_web_capture)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
