// Rendering a page-sized template (layout, block override, a loop with attributes, filters and an
// include per item) with our engine, against Jinja2 rendering the same templates and context in
// the same run (compiled once, rendered many times). Prints both times per render and the ratio.

#include <benchmark/benchmark.h>

#include "bench_row.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "platform/jinja/environment.hpp"
#include "platform/jinja/json.hpp"

namespace {

using platform::jinja::Environment;
using platform::jinja::Value;

// content/base.html extends body_base.html, which extends head_base.html, so one render resolves
// two levels of inheritance and overrides both the title and main blocks. content/card.html is
// included once per item, so 50 items mean 50 includes. Both engines read these same strings:
// make_environment adds them to ours, and reference_micros writes them to the JSON file for
// Jinja2.
const std::pair<const char*, const char*> kTemplates[] = {
    {"head_base.html",
     "<!DOCTYPE html>\n<html lang=\"en\" data-theme=\"light\">\n<head>\n<meta charset=\"UTF-8\">\n"
     "<title>{% block title %}Velka{% endblock %}</title>\n<link rel=\"stylesheet\" href=\"/assets/style.css\">\n"
     "{% block head %}{% endblock %}\n</head>\n{% block body %}{% endblock %}\n</html>\n"},
    {"body_base.html",
     "{% extends \"head_base.html\" %}\n{% block body %}\n<body hx-ext=\"head-support\">\n<div class=\"drawer\">\n"
     "<nav>{% include \"searchbar.html\" %}</nav>\n<main>{% block main %}{% endblock %}</main>\n</div>\n"
     "{% if user %}<aside>{{ user.email }}</aside>{% endif %}\n</body>\n{% endblock %}"},
    {"searchbar.html", "<input type=\"search\" name=\"query\" value=\"{{ query_param | default('', true) }}\">"},
    {"content/card.html",
     "<article class=\"card\" hx-get=\"/content/{{ item.id }}/read\">\n"
     "  <h2>{{ (item.url_info.title if item.url_info else item.text)|trim }}</h2>\n"
     "  <span class=\"badge\">{{ item.category|upper }}</span> <small>{{ item.score|round(2) }}</small>\n"
     "  <p>{{ item.context[:80] }}{% if item.context|length > 80 %}...{% endif %}</p>\n"
     "  {% if item.tags %}<ul>{% for tag in item.tags %}<li>{{ tag }}</li>{% endfor %}</ul>{% endif %}\n"
     "</article>\n"},
    {"content/base.html",
     "{% extends \"body_base.html\" %}\n{% block title %}Velka - Content{% endblock %}\n{% block main %}\n"
     "<div id=\"main_section\">\n<h1>Content</h1>\n"
     "{% for item in text_contents %}\n<div class=\"{{ loop.cycle('odd', 'even') }}\" data-index=\"{{ loop.index }}\">\n"
     "{% include \"content/card.html\" %}\n</div>\n{% else %}\n<p>No content found.</p>\n{% endfor %}\n"
     "{% if pagination is defined and pagination.total_items > 0 %}Showing {{ pagination.start_index }}-{{ pagination.end_index }} of {{ pagination.total_items }}{% endif %}\n"
     "</div>\n{% endblock %}"},
};

// Fields vary with the index so that both sides of the card's conditions are taken. Item 0 is
// "web" with a url_info and no tags. Item 1 is "notes" with two tags and a null url_info, so its
// heading falls back to the text.
nlohmann::ordered_json make_context(int items) {
    // Starting from an explicit array keeps text_contents a list even for zero items; a
    // default-constructed value would be null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < items; ++i) {
        // Adding the index to a twelve-digit number keeps every id the same length. The padded
        // text gives the trim filter work, and its angle brackets and ampersand need escaping
        // under autoescape. Scores carry three decimals so that round(2) changes them: item 7 has
        // 0.507 and shows 0.51.
        nlohmann::ordered_json item = {
            {"id", "3f1c2a9e-0000-4000-8000-" + std::to_string(100000000000 + i)},
            {"text", "  Some stored text number " + std::to_string(i) + " with <markup> & ampersands  "},
            {"context", "A context note that is fairly long so that slicing has something to cut, item " + std::to_string(i)},
            {"category", i % 2 ? "notes" : "web"},
            {"score", 0.5 + i / 1000.0},
            {"tags", i % 3 ? nlohmann::ordered_json::array({"alpha", "beta"}) : nlohmann::ordered_json::array()},
            {"url_info", i % 2 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json{{"url", "https://example.com/" + std::to_string(i)}, {"title", "Page " + std::to_string(i)}}},
        };
        list.push_back(item);
    }
    // The pagination line appears only when total_items is above zero; 50 items give "Showing 1-50
    // of 50".
    return {{"user", {{"email", "ann@example.com"}, {"timezone", "UTC"}}},
            {"query_param", "search"},
            {"text_contents", list},
            {"pagination", {{"total_items", items}, {"start_index", 1}, {"end_index", items}}}};
}

// A template that is refused aborts the whole run, since a page with a piece missing would give a
// meaningless time.
Environment make_environment() {
    Environment env;
    for (const auto& [name, source] : kTemplates)
        if (!env.add_template(name, source)) std::abort();
    return env;
}

// The environment and the converted context are built before the loop, so the measured time covers
// rendering alone. The Arg values below arrive as range(0), the number of items.
void BM_render_page(benchmark::State& state) {
    Environment env = make_environment();
    Value context = platform::jinja::from_json(make_context(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = env.render("content/base.html", context);
        bytes = out->size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_render_page)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// Takes the data file and the render count as arguments. The template is fetched and rendered once
// before the clock starts, so compilation, JSON loading and interpreter start-up stay out of the
// figure. The mean in microseconds is the only thing it prints, which is what the caller parses.
constexpr const char* kReferenceScript = R"PY(
import json, sys, time, jinja2
data = json.load(open(sys.argv[1]))
env = jinja2.Environment(loader=jinja2.DictLoader(data["templates"]), autoescape=True)
t = env.get_template("content/base.html")
n = int(sys.argv[2])
t.render(data["context"])
start = time.perf_counter()
for _ in range(n):
    t.render(data["context"])
print((time.perf_counter() - start) / n * 1e6)
)PY";

// Microseconds per render of Jinja2, or a negative value when it could not be run.
double reference_micros(const nlohmann::ordered_json& context, int renders) {
    // The process id in the name keeps two benchmark runs at the same time from overwriting each
    // other's files.
    auto dir = std::filesystem::temp_directory_path() / ("jinja_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nlohmann::ordered_json templates = nlohmann::ordered_json::object();
    for (const auto& [name, source] : kTemplates) templates[name] = source;
    // Each stream is a temporary destroyed at the end of its statement, so both files are flushed
    // and closed before Python opens them.
    std::ofstream(dir / "data.json") << nlohmann::ordered_json{{"templates", templates}, {"context", context}}.dump();
    std::ofstream(dir / "render.py") << kReferenceScript;
    std::string command = "python3 '" + (dir / "render.py").string() + "' '" + (dir / "data.json").string() + "' " + std::to_string(renders);
    double micros = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // If Python or the jinja2 module is absent, nothing readable reaches standard output, the
        // scan does not return 1, and the negative value tells main that there is no reference.
        if (std::fscanf(pipe, "%lf", &micros) != 1) micros = -1;
        ::pclose(pipe);
    }
    // pclose has waited for the script to exit by now, so the directory is no longer in use.
    std::filesystem::remove_all(dir);
    return micros;
}

// Mirrors the reference script: one untimed render first, then the mean over the timed ones. The
// render count must be above zero because it is the divisor.
double our_micros(const nlohmann::ordered_json& context, int renders) {
    Environment env = make_environment();
    Value value = platform::jinja::from_json(context);
    (void)env.render("content/base.html", value);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < renders; ++i) benchmark::DoNotOptimize(env.render("content/base.html", value));
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / renders;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The same sizes as the registered benchmark, with one context per size passed to both
    // engines.
    for (int items : {50, 100}) {
        auto context = make_context(items);
        double ours = our_micros(context, 5000);
        double theirs = reference_micros(context, 1000);
        // Without a reference the row keeps our time and leaves the other columns empty;
        // continuing here keeps the negative marker out of the ratio.
        if (theirs < 0) {
            std::printf("%d items: ours %.1f us per render; Jinja2 could not be run\n", items, ours);
            bench_row("page render, " + std::to_string(items) + " items, us", bench_fixed(ours, 1), "", "", "", "");
            continue;
        }
        // The ratio is their time over ours, so 500 us against 100 us prints as 5.0x, and a value
        // below 1 means Jinja2 was quicker.
        std::printf("%d items: ours %.1f us, Jinja2 %.1f us per render, %.1fx faster\n", items, ours, theirs, theirs / ours);
        bench_row("page render, " + std::to_string(items) + " items, us (reference Jinja2)", bench_fixed(ours, 1),
                  bench_fixed(theirs, 1), bench_fixed(theirs / ours, 1) + "x", "", "");
    }
    return 0;
}
