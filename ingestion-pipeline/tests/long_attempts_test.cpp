// Large submissions through the dashboard's form, worked off by the real worker loop on a lease
// of a few seconds while the model service answers every request after a fixed delay: a text of
// about 1 MB (its chunks embedded one request after another) and an image-only PDF of 50 pages
// (13 vision batches one after another) each take many lease lengths and still end Succeeded
// with all their chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_content.hpp"
#include "ingestion_pipeline/worker.hpp"
#include "multipart_body.hpp"
#include "support/worker_runner.hpp"
#include "testing/fake_model_service.hpp"
#include "utils/pdf_ingestion/pdf_fixtures.hpp"
#include "web_app.hpp"

namespace ingestion_pipeline {
namespace {

namespace types = common::storage::types;
using namespace std::chrono_literals;
using html_router::testing::Part;
using platform::http::beast_http::verb;

// A lease of a few seconds, still long enough that a renewal queued behind one chunk batch's write
// (the engine busy with the text's chunks for the whole attempt, under a loaded machine) stays
// inside it.
constexpr std::chrono::seconds kLease{10};
constexpr std::chrono::milliseconds kPerRequest{40};

// Sentences of varied words, about `bytes` long, in paragraphs.
std::string long_text(std::size_t bytes) {
    static constexpr std::string_view kWords[] = {"compost", "garden", "soil",   "worms",  "leaves", "water",
                                                  "heap",    "carbon", "turns",  "slowly", "spring", "mulch"};
    std::string text;
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        text += "Sentence ";
        text += std::to_string(n);
        for (std::size_t w = 0; w < 9; ++w) {
            text += ' ';
            text += kWords[(n * 7 + w * 5) % std::size(kWords)];
        }
        text += n % 12 == 11 ? ".\n\n" : ". ";
    }
    return text;
}

class LongAttempts : public html_router::testing::WebApp {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velka-long-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir_ = pattern;
        for (auto route : {::testing::fake_routes::kEmbeddings, ::testing::fake_routes::kChat})
            model_.slow_down(route, kPerRequest);
        WebApp::SetUp();
    }
    void TearDown() override { std::filesystem::remove_all(data_dir_); }

    std::string model_service_url() const override { return model_.base_url(); }
    common::utils::config::AppConfig app_config() override {
        common::utils::config::AppConfig config;
        config.data_dir = data_dir_.native();
        config.openai_api_key = "key";
        config.openai_base_url = model_.base_url();
        return config;
    }

    unsigned submit(const std::vector<Part>& parts, const std::string& cookie) {
        auto reply = client().send(
            verb::post, "/ingress-form",
            {{"Cookie", cookie},
             {"HX-Request", "true"},
             {"Content-Type", "multipart/form-data; boundary=" + std::string(html_router::testing::kBoundary)}},
            html_router::testing::multipart_body(parts));
        return reply.status;
    }

    std::vector<types::IngestionTask> tasks() {
        auto all = run(db().select_all<types::IngestionTask>());
        EXPECT_TRUE(all) << all.error().display();
        return all ? *all : std::vector<types::IngestionTask>{};
    }

    std::int64_t rows(std::string_view query, const std::string& id) {
        auto answer = run(db().query(std::string(query), platform::surreal::Object{{"id", id}}));
        auto value = types::statement_value(answer, 0);
        return value && (*value)->as_array() ? static_cast<std::int64_t>((*value)->as_array()->size()) : -1;
    }

    // The worker loop of `main` on the web's database handle, with the short lease, until every
    // task has ended (or `limit` has passed).
    bool work_off_tasks(std::chrono::seconds limit) {
        auto handle = std::make_shared<const common::storage::db::SurrealDbClient>(db());
        auto openai = std::make_shared<const platform::openai::Client>("key", model_.base_url());
        auto pipeline = pipeline::IngestionPipeline::create(handle, std::move(openai), app_config(), nullptr);
        auto all_ended = [&] {
            auto now = tasks();
            return std::ranges::all_of(now, [](const auto& task) { return types::is_terminal(task.state); });
        };
        return testing_support::run_worker_until(handle, pipeline, all_ended, WorkerOptions{kLease, 50ms, 50ms}, limit);
    }

    ::testing::FakeModelService model_;
    std::filesystem::path data_dir_;
};

TEST_F(LongAttempts, a_megabyte_of_text_and_a_fifty_page_scan_land_whole_over_many_lease_lengths) {
    auto cookie = signed_in_cookie("user-1");
    auto text = long_text(1'000'000);
    ASSERT_EQ(submit({{"content", text, {}}, {"context", "a long read", {}}, {"category", "books", {}}}, cookie), 200u);
    ASSERT_EQ(submit({{"context", "a scan", {}}, {"category", "scans", {}},
                      {"files", ingestion_pipeline::testing::painted_pdf(50), "scan.pdf"}},
                     cookie),
              200u);
    ASSERT_EQ(tasks().size(), 2u);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(work_off_tasks(std::chrono::seconds(480))) << "both tasks ended";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, 4 * kLease) << "the attempts outlived several lease lengths";

    auto embedding_requests = model_.requests_to(::testing::fake_routes::kEmbeddings).size();
    for (const auto& task : tasks()) {
        SCOPED_TRACE(task.id);
        EXPECT_EQ(task.state, types::TaskState::Succeeded) << task.error_message.value_or("");
        EXPECT_EQ(task.attempts, 1u) << "no attempt was given up and retried";
        auto content = run(db().get_item<types::TextContent>(task.id));
        ASSERT_TRUE(content && *content);
        auto chunks = rows("SELECT id FROM text_chunk WHERE source_id = $id;", task.id);
        EXPECT_GT(chunks, 0);
        auto covered = run(db().query("RETURN math::sum((SELECT VALUE string::len(chunk) FROM text_chunk WHERE "
                                      "source_id = $id));",
                                      platform::surreal::Object{{"id", task.id}}));
        auto sum = types::statement_value(covered, 0);
        ASSERT_TRUE(sum && (*sum)->as_int());
        // Chunking trims the white space between chunks, nothing else.
        EXPECT_GE(static_cast<double>(*(*sum)->as_int()), 0.97 * static_cast<double>((*content)->text.size()))
            << "the chunks cover the whole text";
    }
    EXPECT_GT(embedding_requests, 1000u) << "the megabyte went to the model one chunk at a time";
}

}  // namespace
}  // namespace ingestion_pipeline
