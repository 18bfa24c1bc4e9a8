// The administration page and its settings through the web router on the real engine, with the
// fake model service.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/storage/types/default_prompts.hpp"
#include "common/storage/types/system_settings.hpp"
#include "testing/fake_model_service.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using common::storage::types::SystemSettings;
using platform::http::beast_http::verb;
using platform::surreal::Object;

const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

class AdminPages : public WebApp {
protected:
    std::string model_service_url() const override { return models_.base_url(); }

    void SetUp() override {
        WebApp::SetUp();
        admin_ = sign_up("ada@example.com");
        member_ = sign_up("bob@example.com");
    }

    SystemSettings settings() {
        auto current = run(SystemSettings::get_current(db()));
        EXPECT_TRUE(current);
        return current ? *current : SystemSettings{};
    }

    Reply patch(const std::string& cookie, const std::string& path, const std::string& body) {
        return client().send(verb::patch, path, {{"Cookie", cookie}, kForm, {"HX-Request", "true"}}, body);
    }

    static std::string model_form(const std::string& embedding_model, const std::string& dimensions) {
        return "query_model=gpt-4o&processing_model=gpt-4o-mini&image_processing_model=gpt-4o&voice_processing_model="
               "whisper-1&embedding_model=" + embedding_model + (dimensions.empty() ? "" : "&embedding_dimensions=" + dimensions);
    }

    // The length of every stored chunk vector and the dimension of the chunks' vector index.
    std::pair<std::vector<std::int64_t>, std::string> chunk_vectors() {
        auto answer = run(db().query("SELECT VALUE array::len(embedding) FROM text_chunk; INFO FOR TABLE text_chunk;"));
        std::vector<std::int64_t> lengths;
        if (auto rows = common::storage::types::statement_value(answer, 0); rows && (*rows)->as_array())
            for (const auto& length : *(*rows)->as_array()) lengths.push_back(length.as_int().value_or(-1));
        std::string index;
        if (auto info = common::storage::types::statement_value(answer, 1); info)
            if (const auto* text = (**info)["indexes"]["idx_embedding_chunks"].as_text()) index = *text;
        return {lengths, index};
    }

    // The chunks once the entities' index (the last step of a run) has the size; waits up to 10 s.
    std::pair<std::vector<std::int64_t>, std::string> settled_at(int dimensions) {
        const auto size = "DIMENSION " + std::to_string(dimensions);
        for (int i = 0; i < 100; ++i) {
            auto answer = run(db().query("INFO FOR TABLE knowledge_entity;"));
            auto info = common::storage::types::statement_value(answer, 0);
            const auto* index = info ? (**info)["indexes"]["idx_embedding_entities"].as_text() : nullptr;
            if (index && index->find(size) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return chunk_vectors();
    }

    ::testing::FakeModelService models_;
    std::string admin_;
    std::string member_;
};

TEST_F(AdminPages, a_member_is_sent_home_from_every_admin_route_and_nothing_changes) {
    auto before = settings();
    struct Case { verb method; const char* path; std::string body; };
    const Case cases[] = {
        {verb::get, "/admin", ""},
        {verb::patch, "/toggle-registrations", ""},
        {verb::patch, "/update-model-settings", model_form("x", "8")},
        {verb::get, "/edit-query-prompt", ""},
        {verb::patch, "/update-query-prompt", "query_system_prompt=mine"},
        {verb::get, "/edit-ingestion-prompt", ""},
        {verb::patch, "/update-ingestion-prompt", "ingestion_system_prompt=mine"},
        {verb::get, "/edit-image-prompt", ""},
        {verb::patch, "/update-image-prompt", "image_processing_prompt=mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<Header> headers{{"Cookie", member_}};
        if (c.method == verb::patch) headers.push_back(kForm);
        auto reply = client().send(c.method, c.path, headers, c.body);
        EXPECT_EQ(reply.status, 303u);
        EXPECT_EQ(reply.header("Location"), "/");
    }
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(models_.requests_to(::testing::fake_routes::kModels).empty());
}

TEST_F(AdminPages, the_panel_shows_the_counters_the_users_and_the_listed_models) {
    auto page = client().get("/admin", {{"Cookie", admin_}});
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_NE(page.body.find("<title>Velka - Admin</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<p id=\"users\" class=\"text-4xl font-black\">2</p>"), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"text-embedding-3-small\" selected>"), std::string::npos);
    EXPECT_NE(page.body.find("(1536 dims)"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"registration_open\" id=\"registration_open\" class=\"nb-checkbox\" checked"), std::string::npos);
}

TEST_F(AdminPages, the_panel_fails_without_the_model_list) {
    models_.script(::testing::fake_routes::kModels, ::testing::ScriptedAnswer::error(500, "down"));
    auto page = client().get("/admin", {{"Cookie", admin_}});
    EXPECT_EQ(page.status, 500u);
}

TEST_F(AdminPages, the_registration_switch_stores_exactly_a_ticked_box) {
    struct Case { const char* body; bool open; };
    for (auto [body, open] : {Case{"", false}, Case{"registration_open=on", true}, Case{"registration_open=true", false}}) {
        SCOPED_TRACE(body);
        auto reply = patch(admin_, "/toggle-registrations", body);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body.find(" checked") != std::string::npos, open);
        EXPECT_EQ(settings().registrations_enabled, open);
    }
    patch(admin_, "/toggle-registrations", "");
    auto refused = client().send(verb::post, "/signup", {kForm}, "email=carl@example.com&password=x&timezone=UTC");
    EXPECT_EQ(refused.body, "<p>Authorization error: Registration is not allowed</p>");
}

TEST_F(AdminPages, each_prompt_editor_shows_its_default_and_saves_only_its_field) {
    struct Case { const char* dialog; const char* save; const char* field; std::string_view fallback; std::string SystemSettings::*member; };
    namespace types = common::storage::types;
    const Case cases[] = {
        {"/edit-query-prompt", "/update-query-prompt", "query_system_prompt", types::DEFAULT_QUERY_SYSTEM_PROMPT, &SystemSettings::query_system_prompt},
        {"/edit-ingestion-prompt", "/update-ingestion-prompt", "ingestion_system_prompt", types::DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT, &SystemSettings::ingestion_system_prompt},
        {"/edit-image-prompt", "/update-image-prompt", "image_processing_prompt", types::DEFAULT_IMAGE_PROCESSING_PROMPT, &SystemSettings::image_processing_prompt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto dialog = client().get(c.dialog, {{"Cookie", admin_}, {"HX-Request", "true"}});
        ASSERT_EQ(dialog.status, 200u);
        EXPECT_NE(dialog.body.find("id=\"default_prompt_content\""), std::string::npos);
        EXPECT_NE(dialog.body.find(std::string("name=\"") + c.field + "\""), std::string::npos);
        EXPECT_NE(dialog.body.find(std::string("hx-patch=\"") + c.save + "\""), std::string::npos);

        auto expected = settings();
        expected.*c.member = "Be brief & kind";
        auto saved = patch(admin_, c.save, std::string(c.field) + "=Be+brief+%26+kind");
        ASSERT_EQ(saved.status, 200u);
        EXPECT_NE(saved.body.find("id=\"system_prompt_section\""), std::string::npos);
        EXPECT_EQ(settings(), expected);
    }
}

TEST_F(AdminPages, zero_dimensions_and_an_unlisted_service_are_refused_before_anything_is_written) {
    auto before = settings();
    auto zero = client().send(verb::patch, "/update-model-settings", {{"Cookie", admin_}, kForm}, model_form("m", "0"));
    EXPECT_EQ(zero.status, 400u);
    models_.script(::testing::fake_routes::kModels, ::testing::ScriptedAnswer::error(500, "down"));
    auto down = patch(admin_, "/update-model-settings", model_form("other-model", "8"));
    EXPECT_EQ(down.status, 204u);
    EXPECT_NE(down.header("HX-Trigger").find("Internal Server Error"), std::string::npos);
    EXPECT_EQ(settings(), before);
}

TEST_F(AdminPages, the_same_model_and_dimensions_store_the_other_models_without_re_embedding) {
    auto reply = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", ""));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_NE(reply.body.find("<option value=\"gpt-4o\" selected>"), std::string::npos);
    EXPECT_EQ(settings().query_model, "gpt-4o");
    EXPECT_EQ(settings().embedding_dimensions, 1536u);
    EXPECT_TRUE(models_.requests_to(::testing::fake_routes::kEmbeddings).empty());
}

TEST_F(AdminPages, new_dimensions_re_embed_every_chunk_once_at_a_time) {
    auto stored = run(db().query(
        "CREATE text_chunk SET user_id = 'u1', source_id = 's', chunk = 'one', embedding = array::repeat(0.1, 1536), "
        "created_at = time::now(), updated_at = time::now();"
        "CREATE text_chunk SET user_id = 'u2', source_id = 's', chunk = 'two', embedding = array::repeat(0.2, 1536), "
        "created_at = time::now(), updated_at = time::now();"));
    ASSERT_TRUE(common::storage::types::expect_all_ok(stored));
    // The first embedding answer is slow, so the run is still going when the second save comes.
    models_.script(::testing::fake_routes::kEmbeddings,
                   ::testing::ScriptedAnswer::embeddings({std::vector<float>(8, 0.5f)}).with_delay(std::chrono::milliseconds(1500)));

    auto first = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8"));
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_NE(first.body.find("(8 dims)"), std::string::npos);
    auto second = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "16"));
    EXPECT_EQ(second.status, 204u);
    EXPECT_NE(second.header("HX-Trigger").find("A re-embedding is already running"), std::string::npos);
    EXPECT_EQ(settings().embedding_dimensions, 8u);

    auto vectors = settled_at(8);
    EXPECT_EQ(vectors.first, (std::vector<std::int64_t>{8, 8}));
    EXPECT_NE(vectors.second.find("HNSW DIMENSION 8"), std::string::npos) << vectors.second;
    for (const auto& request : models_.requests_to(::testing::fake_routes::kEmbeddings))
        EXPECT_NE(request.body.find("\"dimensions\":8"), std::string::npos);
    // Once the run is over the next change starts one again.
    auto third = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "4"));
    EXPECT_EQ(third.status, 200u);
    EXPECT_EQ(settled_at(4).first, (std::vector<std::int64_t>{4, 4}));
}

TEST_F(AdminPages, a_save_with_unchanged_settings_resumes_a_run_that_did_not_finish) {
    // What a stop of the program during a run leaves: the new size stored, the old vectors and index.
    auto cut_short = run(db().query(
        "CREATE text_chunk SET user_id = 'u1', source_id = 's', chunk = 'one', embedding = array::repeat(0.1, 1536), "
        "created_at = time::now(), updated_at = time::now();"
        "UPDATE system_settings:current SET embedding_dimensions = 8;"));
    ASSERT_TRUE(common::storage::types::expect_all_ok(cut_short));
    auto reply = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8"));
    ASSERT_EQ(reply.status, 200u);
    auto vectors = settled_at(8);
    EXPECT_EQ(vectors.first, (std::vector<std::int64_t>{8}));
    EXPECT_NE(vectors.second.find("HNSW DIMENSION 8"), std::string::npos) << vectors.second;
    // Finished, the same save starts nothing.
    auto embeddings = models_.requests_to(::testing::fake_routes::kEmbeddings).size();
    ASSERT_EQ(patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8")).status, 200u);
    EXPECT_EQ(models_.requests_to(::testing::fake_routes::kEmbeddings).size(), embeddings);
}

}  // namespace
}  // namespace html_router::testing
