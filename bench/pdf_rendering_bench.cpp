// The peak resident memory of the process while it renders one page of a tiny PDF whose page is a
// strip of 100 by 14,400 points (the shape that once took gigabytes), with the peak reset first.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_row.hpp"
#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "pdf_fixtures.hpp"
#include "testing/run_sync.hpp"

namespace {

constexpr double kGoalMb = 64.0;

// VmHWM of /proc/self/status in MB, or a negative value when it cannot be read.
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The peak is reset to what the process holds now (Linux 4.0 and later).
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

void BM_tall_page_rendering(benchmark::State& state) {
    auto path = std::filesystem::temp_directory_path() / ("velka-tall-page-" + std::to_string(::getpid()) + ".pdf");
    std::ofstream(path, std::ios::binary) << ingestion_pipeline::testing::make_pdf(
        {ingestion_pipeline::testing::painted_page()}, "0 0 100 14400");
    double peak = 0;
    for (auto _ : state) {
        if (!reset_peak_rss()) {
            state.SkipWithError("the peak memory cannot be reset");
            break;
        }
        auto images = testing::run_sync(ingestion_pipeline::utils::pdf_ingestion::render_pdf_pages(path, {1}));
        if (!images) {
            state.SkipWithError(images.error().display().c_str());
            break;
        }
        peak = std::max(peak, peak_rss_mb());
    }
    std::filesystem::remove(path);
    if (peak <= 0) return;
    state.counters["peak_rss_mb"] = peak;
    bench_row("PDF page rendering, 100 x 14400 pt page, peak RSS MB", bench_fixed(peak, 1), "", "",
              "< " + bench_fixed(kGoalMb, 0) + " MB", peak < kGoalMb ? "met" : "MISSED");
}
BENCHMARK(BM_tall_page_rendering)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
