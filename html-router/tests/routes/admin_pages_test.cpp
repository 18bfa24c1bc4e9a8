// The administration page and its settings through the web router on the real engine, with the
// fake model service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/storage/types/default_prompts.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/reembedding_lease.hpp"
#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/utils/embedding.hpp"
#include "html_router/routes/reembedding.hpp"
#include "platform/log/testing.hpp"
#include "testing/fake_model_service.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeEntityType;
using common::storage::types::ReembeddingLease;
using common::storage::types::SystemSettings;
using common::storage::types::TextChunk;
using platform::http::beast_http::verb;
using platform::surreal::Object;

// Exercises the administration routes and the re-embedding they start, with a scripted model
// service in place of a real one. A change of embedding size is only recorded at first, under a
// lease; a background run then embeds chunks and entities anew, and the settings, vectors and
// indexes change over at the end. The tests therefore compare four things: the settings, the
// stored vector lengths, the index definition and the requests the model service received. Since
// runs go on while a test continues, the helpers poll with a time limit instead of expecting an
// immediate result. New vectors are 8, 4 or 5 numbers long against the stored 1536, so old, new
// and faulty ones are told apart by length.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

// Wraps a coroutine without a result in one that gives a value for run() to return. True says only
// that the coroutine came to its end, not that vectors were switched; callers check the outcome in
// the database. The handles are taken by value, so the coroutine frame keeps them alive.
boost::asio::awaitable<bool> resumed(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                     std::shared_ptr<const platform::openai::Client> ai) {
    co_await html_router::routes::resume_reembedding(std::move(db), std::move(ai));
    co_return true;
}

// The same wrapper for a run started directly, which lets a test set the lease length and the
// retry waits that the settings route does not take from its form.
boost::asio::awaitable<bool> reembedded(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                        std::shared_ptr<const platform::openai::Client> ai, std::uint32_t dimensions,
                                        common::storage::types::ReembeddingOptions options) {
    // The model name has to be the one that long_run() requests the lease for, as the run and the
    // recorded change belong together.
    co_await html_router::routes::run_reembedding_task(std::move(db), std::move(ai), "text-embedding-3-small",
                                                       dimensions, options);
    co_return true;
}

class AdminPages : public WebApp {
protected:
    // Points the web state at the fake service. The member it reads is constructed before SetUp()
    // runs, so the address is available there; a call from a base constructor would not reach this
    // override.
    std::string model_service_url() const override { return models_.base_url(); }

    // The order decides the roles: the first account becomes the administrator, the second stays
    // an ordinary member.
    void SetUp() override {
        WebApp::SetUp();
        admin_ = sign_up("ada@example.com");
        member_ = sign_up("bob@example.com");
    }

    // Reads the stored row on each call, so that a test sees what a route wrote. A failed read
    // fails the test and gives default settings.
    SystemSettings settings() {
        auto current = run(SystemSettings::get_current(db()));
        EXPECT_TRUE(current);
        return current ? *current : SystemSettings{};
    }

    // Sends the form as htmx would. A refusal therefore arrives as 204 with a toast in HX-Trigger,
    // and tests that want the plain error status build their request themselves.
    Reply patch(const std::string& cookie, const std::string& path, const std::string& body) {
        return client().send(verb::patch, path, {{"Cookie", cookie}, kForm, {"HX-Request", "true"}}, body);
    }

    // With empty dimensions the field is left out altogether, which is not the same as sending it
    // empty. The values are inserted without URL encoding, so they must not contain characters
    // such as '&' or '+'.
    static std::string model_form(const std::string& embedding_model, const std::string& dimensions) {
        return "query_model=gpt-4o&processing_model=gpt-4o-mini&image_processing_model=gpt-4o&voice_processing_model="
               "whisper-1&embedding_model=" + embedding_model + (dimensions.empty() ? "" : "&embedding_dimensions=" + dimensions);
    }

    // The length of every stored chunk vector and the dimension of the chunks' vector index.
    std::pair<std::vector<std::int64_t>, std::string> chunk_vectors() {
        // Two statements in one query: result 0 holds the vector lengths, result 1 the table's
        // definition with its indexes.
        auto answer = run(db().query("SELECT VALUE array::len(embedding) FROM text_chunk; INFO FOR TABLE text_chunk;"));
        std::vector<std::int64_t> lengths;
        // A length that is not an integer is recorded as -1, so it spoils the comparison instead
        // of being dropped. A failed statement leaves the list empty.
        if (auto rows = common::storage::types::statement_value(answer, 0); rows && (*rows)->as_array())
            for (const auto& length : *(*rows)->as_array()) lengths.push_back(length.as_int().value_or(-1));
        std::string index;
        if (auto info = common::storage::types::statement_value(answer, 1); info)
            if (const auto* text = (**info)["indexes"]["idx_embedding_chunks"].as_text()) index = *text;
        return {lengths, index};
    }

    // The id of the chunk nearest to the vector, through the vector index ("" when none or failed).
    std::string nearest_chunk(const std::vector<float>& vector) {
        // Asks for 1 neighbour with a search list of 40, which goes through the HNSW index. The
        // vector must have the index's present size, so the tests pass 1536 numbers before a
        // switch and 8 after it.
        auto answer = run(db().query("SELECT VALUE meta::id(id) FROM text_chunk WHERE embedding <|1,40|> $vector;",
                                     {{"vector", common::storage::types::ValueCodec<std::vector<float>>::write(vector)}}));
        auto value = common::storage::types::statement_value(answer, 0);
        EXPECT_TRUE(value) << value.error().debug();
        if (!value || !(*value)->as_array() || (*value)->as_array()->empty()) return "";
        const auto* id = (*value)->as_array()->front().as_text();
        return id ? *id : "";
    }

    // The chunks once the entities' index (the last step of a run) has the size; waits up to 60 s.
    std::pair<std::vector<std::int64_t>, std::string> settled_at(int dimensions) {
        // This is looked for as a part of the definition, so waiting for 8 would also accept 80.
        // The sizes used in one test must not begin with one another, as 1536, 8 and 4 do not.
        const auto size = "DIMENSION " + std::to_string(dimensions);
        // 600 rounds of 100 ms make the 60 s.
        for (int i = 0; i < 600; ++i) {
            auto answer = run(db().query("INFO FOR TABLE knowledge_entity;"));
            auto info = common::storage::types::statement_value(answer, 0);
            const auto* index = info ? (**info)["indexes"]["idx_embedding_entities"].as_text() : nullptr;
            if (index && index->find(size) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return chunk_vectors();
    }

    // A failed count gives -1, so it cannot pass for an empty stage.
    std::int64_t staged() {
        auto answer = run(db().query("RETURN count((SELECT VALUE id FROM embedding_stage));"));
        auto value = common::storage::types::statement_value(answer, 0);
        return value ? (*value)->as_int().value_or(-1) : -1;
    }

    // A run to 8 dimensions over `rows` chunks on a lease of a second (renewed every quarter),
    // the model taking 150 ms an embedding; started as this program's, on a thread of its own.
    std::future<bool> long_run(int rows) {
        // The rows get vectors computed locally at the old size, so storing them sends nothing to
        // the model service and the tests' request counts start at zero. With 30 rows at 150 ms
        // each, the service needs about 4.5 s in all, several times the lease of 1 s.
        for (int i = 0; i < rows; ++i) {
            auto text = "long run piece " + std::to_string(i);
            EXPECT_TRUE(run(db().store_item(TextChunk::make("s", text, ::testing::fake_embedding(text, 1536), "u1"))));
        }
        models_.slow_down(::testing::fake_routes::kEmbeddings, std::chrono::milliseconds(150));
        common::storage::types::ReembeddingOptions options;
        options.retry_waits = {};
        options.lease = kShortLease;
        // The lease is taken before the thread starts, so it exists when this function returns and
        // callers can query it at once. It is taken under this program's worker id; the run is not
        // given an id as an argument.
        auto requested = run(ReembeddingLease::request(db(), "text-embedding-3-small", 8,
                                                       html_router::routes::reembedding_worker_id(), kShortLease));
        EXPECT_TRUE(requested && *requested);
        auto ai = std::make_shared<const platform::openai::Client>("key", models_.base_url());
        // The thread uses the fixture, so the run must end before the fixture goes. A future from
        // std::async waits in its destructor, which ensures this even when an assertion leaves the
        // test early; a caller that drops the result would block right there. The test thread goes
        // on calling run() while this one does.
        return std::async(std::launch::async,
                          [this, ai, options] { return run(reembedded(state().db_handle, ai, 8, options)); });
    }

    // Short enough for a run to outlast it several times, yet long enough for a renewal every 250
    // ms to be in time.
    static constexpr std::chrono::milliseconds kShortLease{1000};

    ::testing::FakeModelService models_;
    // Session cookies, not user ids: they are passed as the Cookie header.
    std::string admin_;
    std::string member_;
};

TEST_F(AdminPages, a_member_is_sent_home_from_every_admin_route_and_nothing_changes) {
    // A copy of the whole settings row, so the comparison at the end covers fields that no case
    // here names.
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
        // HX-Request is left out so that the guard's answer can be seen as a plain 303. It leads
        // to "/", unlike a visitor's redirect to /signin.
        std::vector<Header> headers{{"Cookie", member_}};
        if (c.method == verb::patch) headers.push_back(kForm);
        auto reply = client().send(c.method, c.path, headers, c.body);
        EXPECT_EQ(reply.status, 303u);
        EXPECT_EQ(reply.header("Location"), "/");
    }
    EXPECT_EQ(settings(), before);
    // The admin page needs the model list, so a request for it would show that a handler had begun
    // its work before the role was checked.
    EXPECT_TRUE(models_.requests_to(::testing::fake_routes::kModels).empty());
}

TEST_F(AdminPages, the_panel_shows_the_counters_the_users_and_the_listed_models) {
    auto page = client().get("/admin", {{"Cookie", admin_}});
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_NE(page.body.find("<title>Velka - Admin</title>"), std::string::npos);
    // The two users are those that SetUp() signed up.
    EXPECT_NE(page.body.find("<p id=\"users\" class=\"text-4xl font-black\">2</p>"), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"text-embedding-3-small\" selected>"), std::string::npos);
    EXPECT_NE(page.body.find("(1536 dims)"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"registration_open\" id=\"registration_open\" class=\"nb-checkbox\" checked"), std::string::npos);
}

TEST_F(AdminPages, the_panel_fails_without_the_model_list) {
    // The error replaces the answer to the one request for the model list that the page makes.
    // Without that list the page as a whole fails instead of appearing with empty choices.
    models_.script(::testing::fake_routes::kModels, ::testing::ScriptedAnswer::error(500, "down"));
    auto page = client().get("/admin", {{"Cookie", admin_}});
    EXPECT_EQ(page.status, 500u);
}

TEST_F(AdminPages, the_registration_switch_stores_exactly_a_ticked_box) {
    struct Case { const char* body; bool open; };
    // Only the value "on", which browsers send for a ticked box, opens registration; an absent
    // field and "true" both close it. Registration starts open, so each case expects the opposite
    // of what came before and a switch that stored nothing would be noticed.
    for (auto [body, open] : {Case{"", false}, Case{"registration_open=on", true}, Case{"registration_open=true", false}}) {
        SCOPED_TRACE(body);
        auto reply = patch(admin_, "/toggle-registrations", body);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body.find(" checked") != std::string::npos, open);
        EXPECT_EQ(settings().registrations_enabled, open);
    }
    patch(admin_, "/toggle-registrations", "");
    // Sent without a cookie, as a new visitor would: the stored switch has to take effect in
    // sign-up, not only on the admin page.
    auto refused = client().send(verb::post, "/signup", {kForm}, "email=carl@example.com&password=x&timezone=UTC");
    EXPECT_EQ(refused.body, "<p>Authorization error: Registration is not allowed</p>");
}

TEST_F(AdminPages, each_prompt_editor_shows_its_default_and_saves_only_its_field) {
    // The pointer to member names the setting that the row's form may change, so one loop can
    // build the expected settings for three different fields.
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

        // Starts from the stored settings and changes one field. Comparing whole rows afterwards
        // proves that the other settings stayed as they were, including the prompts saved by
        // earlier cases.
        auto expected = settings();
        expected.*c.member = "Be brief & kind";
        // In a form '+' stands for a space and %26 for '&'. A bare '&' would end the field, and
        // only "Be brief " would arrive.
        auto saved = patch(admin_, c.save, std::string(c.field) + "=Be+brief+%26+kind");
        ASSERT_EQ(saved.status, 200u);
        EXPECT_NE(saved.body.find("id=\"system_prompt_section\""), std::string::npos);
        EXPECT_EQ(settings(), expected);
    }
}

TEST_F(AdminPages, zero_dimensions_and_an_unlisted_service_are_refused_before_anything_is_written) {
    auto before = settings();
    // Sent without HX-Request to see the status 400 itself instead of a toast.
    auto zero = client().send(verb::patch, "/update-model-settings", {{"Cookie", admin_}, kForm}, model_form("m", "0"));
    EXPECT_EQ(zero.status, 400u);
    // Now the list of models cannot be fetched, so the requested embedding model cannot be checked
    // against it and the change has to be refused.
    models_.script(::testing::fake_routes::kModels, ::testing::ScriptedAnswer::error(500, "down"));
    auto down = patch(admin_, "/update-model-settings", model_form("other-model", "8"));
    EXPECT_EQ(down.status, 204u);
    EXPECT_NE(down.header("HX-Trigger").find("Internal Server Error"), std::string::npos);
    // One comparison for both refusals. The forms also name other chat models, so it would reveal
    // a partial save as well.
    EXPECT_EQ(settings(), before);
}

TEST_F(AdminPages, the_same_model_and_dimensions_store_the_other_models_without_re_embedding) {
    // Leaving the dimensions out keeps the 1536 in force. Neither model nor size changes, so the
    // stored vectors stay valid.
    auto reply = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", ""));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_NE(reply.body.find("<option value=\"gpt-4o\" selected>"), std::string::npos);
    EXPECT_EQ(settings().query_model, "gpt-4o");
    EXPECT_EQ(settings().embedding_dimensions, 1536u);
    // The proof that nothing was embedded anew: the service received no embedding request at all.
    EXPECT_TRUE(models_.requests_to(::testing::fake_routes::kEmbeddings).empty());
}

// While a run embeds, everything goes on with the model in force: the question's vector, a new
// chunk and an edited entity are made at the old size and found; other models are saved; a second
// change is refused. The switch then gives every row, also those written meanwhile, the new size.
TEST_F(AdminPages, during_a_re_embedding_the_model_in_force_serves_and_the_switch_comes_at_the_end) {
    std::vector<TextChunk> chunks;
    // Odd pieces belong to u1 and even ones to u2, so the run must cover the chunks of more than
    // one user.
    for (int i = 0; i < 24; ++i) {
        auto text = "stored piece " + std::to_string(i);
        chunks.push_back(TextChunk::make("s", text, ::testing::fake_embedding(text, 1536), i % 2 ? "u1" : "u2"));
        ASSERT_TRUE(run(db().store_item(chunks.back())));
    }
    auto entity = KnowledgeEntity::make("s", "Garden", "Beds", KnowledgeEntityType::Project, std::nullopt,
                                        ::testing::fake_embedding("garden", 1536), "u1");
    ASSERT_TRUE(run(db().store_item(entity)));
    // A service at real speed: the run lasts several seconds.
    models_.slow_down(::testing::fake_routes::kEmbeddings, std::chrono::milliseconds(250));

    auto first = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8"));
    ASSERT_EQ(first.status, 200u) << first.body;
    // The form already shows the size to come, while the settings still hold the old one. The two
    // differ until the switch.
    EXPECT_NE(first.body.find("(8 dims)"), std::string::npos);
    EXPECT_EQ(settings().embedding_dimensions, 1536u) << "the change waits for its vectors";

    // What chat, ingestion and the knowledge pages do meanwhile.
    platform::openai::Client ai("key", models_.base_url());
    auto question = run(common::utils::embedding::generate_embedding(ai, "stored piece 3", db()));
    ASSERT_TRUE(question) << question.error().debug();
    // The fake service gives the same vector for the same text, so the question "stored piece 3"
    // matches chunk 3 exactly.
    EXPECT_EQ(nearest_chunk(*question), chunks[3].id);
    auto written = run(common::utils::embedding::generate_embedding(ai, "written meanwhile", db()));
    ASSERT_TRUE(written) << written.error().debug();
    auto fresh = TextChunk::make("s2", "written meanwhile", *written, "u1");
    auto stored = run(db().store_item(fresh));
    ASSERT_TRUE(stored) << stored.error().debug();
    // Edits an entity in the middle of the run. Its vector is made at the size in force, and the
    // run must later embed the new wording and not the one it may have read before.
    auto edited = run(KnowledgeEntity::patch(db(), ai, entity.id, "u1", "Garden plan", "Beds for spring",
                                             KnowledgeEntityType::Project, settings().embedding_model,
                                             settings().embedding_dimensions));
    ASSERT_TRUE(edited) << edited.error().debug();
    // Other models are saved, from a form showing the model in force or the one to come.
    for (const auto* dimensions : {"8", "1536"}) {
        auto other = patch(admin_, "/update-model-settings",
                           "query_model=gpt-4o-mini&processing_model=gpt-4o&image_processing_model=gpt-4o&"
                           "voice_processing_model=whisper-1&embedding_model=text-embedding-3-small&embedding_dimensions=" +
                               std::string(dimensions));
        EXPECT_EQ(other.status, 200u) << dimensions << other.header("HX-Trigger");
    }
    EXPECT_EQ(settings().query_model, "gpt-4o-mini");
    // 16 is neither the size in force nor the one to come, which makes this a second change and
    // not a save of the other models.
    auto second = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "16"));
    EXPECT_EQ(second.status, 204u);
    EXPECT_NE(second.header("HX-Trigger").find("A re-embedding is already running"), std::string::npos);
    // Guards the meaning of all the checks above: had the run ended already, they would have
    // passed without showing anything about the time during it.
    ASSERT_TRUE(run(ReembeddingLease::pending(db())).value_or(std::nullopt)) << "the run ended before the checks";
    EXPECT_EQ(settings().embedding_dimensions, 1536u);

    // 24 chunks stored at the start and one written meanwhile make the 25 vectors expected below.
    auto vectors = settled_at(8);
    EXPECT_EQ(vectors.first, std::vector<std::int64_t>(25, 8));
    EXPECT_NE(vectors.second.find("HNSW DIMENSION 8"), std::string::npos) << vectors.second;
    EXPECT_EQ(settings().embedding_dimensions, 8u);
    EXPECT_EQ(settings().query_model, "gpt-4o-mini");
    // Finds the chunk that was written at 1536 during the run through the new index of size 8, so
    // it was neither skipped nor left out of the index.
    EXPECT_EQ(nearest_chunk(::testing::fake_embedding("written meanwhile", 8)), fresh.id);
    // The vector must be that of the edited text. One made from "Garden" and "Beds" would have the
    // right length but overwrite the edit's meaning, which a check of the size alone would miss.
    auto after = run(db().get_item<KnowledgeEntity>(entity.id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->embedding,
              ::testing::fake_embedding(KnowledgeEntity::embedding_input("Garden plan", "Beds for spring",
                                                                         KnowledgeEntityType::Project),
                                        8));
    // Requests for questions and edits ask for 1536 and those of the run for 8; one that asks for
    // neither fails. The check comes before the next change, which asks for 4.
    for (const auto& request : models_.requests_to(::testing::fake_routes::kEmbeddings))
        if (request.body.find("\"dimensions\":1536") == std::string::npos)
            EXPECT_NE(request.body.find("\"dimensions\":8"), std::string::npos) << request.body;
    // Once the run is over the next change starts one again.
    models_.slow_down(::testing::fake_routes::kEmbeddings, std::chrono::milliseconds(0));
    // Shows that the lease was given up at the end of the first run; a lease still held would turn
    // this into the refusal seen above.
    auto third = patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "4"));
    EXPECT_EQ(third.status, 200u);
    EXPECT_EQ(settled_at(4).first, std::vector<std::int64_t>(25, 4));
}

// A service that answers with vectors of another size ends the run at once, without the retries
// (whose waits reach 1,000 s), and nothing is switched.
TEST_F(AdminPages, vectors_of_a_wrong_size_end_the_run_at_once_and_nothing_is_switched) {
    auto chunk = TextChunk::make("s", "one", ::testing::fake_embedding("one", 1536), "u1");
    ASSERT_TRUE(run(db().store_item(chunk)));
    auto entity = KnowledgeEntity::make("s", "Garden", "Beds", KnowledgeEntityType::Idea, std::nullopt,
                                        ::testing::fake_embedding("garden", 1536), "u1");
    ASSERT_TRUE(run(db().store_item(entity)));
    // Eight faulty answers are queued although two should be used. If the run tried again, it
    // would meet another faulty vector and the request count below would exceed 2.
    for (int i = 0; i < 8; ++i)
        models_.script(::testing::fake_routes::kEmbeddings, ::testing::ScriptedAnswer::embeddings({std::vector<float>(5, 0.1f)}));
    // Must exist before the change is sent, since the run logs from the background and may do so
    // at once.
    platform::log::testing::CaptureSink log;

    ASSERT_EQ(patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8")).status, 200u);
    // The whole message is compared, so the id, the 5 received and the 8 expected all have to be
    // right.
    const auto chunk_line = "CRITICAL: Generated embedding for chunk " + chunk.id +
                            " has incorrect dimension (5). Expected 8. Aborting.";
    const auto entity_line = "CRITICAL: Generated embedding for entity " + entity.id +
                             " has incorrect dimension (5). Expected 8. Aborting.";
    // Accepts the line only at error level and with the exact text, wherever it stands among the
    // events.
    auto logged = [&](const std::string& line) {
        for (const auto& event : log.events())
            if (event.level == platform::log::Level::Error && event.message == line) return true;
        return false;
    };
    // Waits for both the last log line and the end of the lease, because the line can appear
    // before the change has been dropped. 200 rounds of 100 ms allow 20 s.
    for (int i = 0; i < 200 && !(logged(entity_line) && !run(ReembeddingLease::pending(db())).value_or(std::nullopt));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(logged(chunk_line));
    EXPECT_TRUE(logged(entity_line));
    EXPECT_FALSE(run(ReembeddingLease::pending(db())).value_or(std::nullopt)) << "the change is dropped";
    EXPECT_EQ(models_.requests_to(::testing::fake_routes::kEmbeddings).size(), 2u) << "one request per table";
    EXPECT_EQ(settings().embedding_dimensions, 1536u);
    // The chunk keeps its old vector and the index its old size; both must agree for the search in
    // the last check to work.
    auto vectors = chunk_vectors();
    EXPECT_EQ(vectors.first, (std::vector<std::int64_t>{1536}));
    EXPECT_NE(vectors.second.find("HNSW DIMENSION 1536"), std::string::npos) << vectors.second;
    EXPECT_EQ(nearest_chunk(::testing::fake_embedding("one", 1536)), chunk.id);
}

// What a program that stopped mid-run leaves (the change with a lapsed lease) is finished by the
// next one that starts.
TEST_F(AdminPages, a_waiting_change_whose_lease_lapsed_is_finished_at_start_up) {
    auto chunk = TextChunk::make("s", "one", ::testing::fake_embedding("one", 1536), "u1");
    ASSERT_TRUE(run(db().store_item(chunk)));
    // Writes the record that a stopped program would leave: its own worker id and a lease that
    // ended a second ago, so this program may claim it.
    auto left = run(db().query(
        "CREATE reembedding:current CONTENT { embedding_model: 'text-embedding-3-small', embedding_dimensions: 8, "
        "worker_id: 'a stopped program', lease_expires_at: time::now() - 1s };"));
    ASSERT_TRUE(common::storage::types::expect_all_ok(left));
    auto ai = std::make_shared<const platform::openai::Client>("key", models_.base_url());
    // Runs to the end on this thread, so no polling is needed before the checks.
    EXPECT_TRUE(run(resumed(state().db_handle, ai)));
    EXPECT_FALSE(run(ReembeddingLease::pending(db())).value_or(std::nullopt));
    EXPECT_EQ(settings().embedding_dimensions, 8u);
    EXPECT_EQ(chunk_vectors().first, (std::vector<std::int64_t>{8}));
    EXPECT_EQ(nearest_chunk(::testing::fake_embedding("one", 8)), chunk.id);
}

// A run lasting several lease lengths keeps its lease all through: a program waiting to take over
// a lapsed one never gets it, and the run switches.
TEST_F(AdminPages, a_run_lasting_several_leases_keeps_its_lease_and_switches) {
    auto reembedding = long_run(30);
    int taken = 0;
    // Tries to claim the lease about every 100 ms while the run goes on. A single missed renewal
    // would leave the lease open to such a claim, and each success is counted. A claim that fails
    // with an error counts as not taken.
    while (reembedding.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (run(ReembeddingLease::claim(db(), "a waiting program", kShortLease)).value_or(std::nullopt)) ++taken;
    // Passes on an exception from the run's thread, if there was one. The value alone does not
    // show that the switch took place; the settings and vectors below do.
    ASSERT_TRUE(reembedding.get());
    EXPECT_EQ(taken, 0) << "the lease lapsed while the run went on";
    // One request for each of the 30 chunks at the least, which shows that the run did the full
    // work and was not cut short.
    EXPECT_GE(models_.requests_to(::testing::fake_routes::kEmbeddings).size(), 30u);
    EXPECT_FALSE(run(ReembeddingLease::pending(db())).value_or(std::nullopt));
    EXPECT_EQ(settings().embedding_dimensions, 8u);
    EXPECT_EQ(chunk_vectors().first, std::vector<std::int64_t>(30, 8));
}

// Another program took the lease (this one's lapsed): the run stops embedding, switches nothing
// and leaves the change to the new holder.
TEST_F(AdminPages, a_run_whose_lease_another_program_took_stops_and_switches_nothing) {
    auto reembedding = long_run(30);
    // Waits up to 6 s, 300 rounds of 20 ms, until three requests were made. The lease is thus
    // taken from a run that is embedding, not from one that has yet to start.
    for (int i = 0; i < 300 && models_.requests_to(::testing::fake_routes::kEmbeddings).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The other program's lease lasts an hour, so it cannot lapse during the test and come back to
    // this one.
    auto taken = run(db().query("UPDATE reembedding:current SET worker_id = 'another program', "
                                "lease_expires_at = time::now() + 1h;"));
    ASSERT_TRUE(common::storage::types::expect_all_ok(taken));
    // The run returns normally after losing its lease. True here means that it ended, not that it
    // switched.
    ASSERT_TRUE(reembedding.get());
    // Fewer requests than chunks show that the run noticed the loss midway and did not wait for
    // the switch to find out.
    EXPECT_LT(models_.requests_to(::testing::fake_routes::kEmbeddings).size(), 30u) << "the run went on embedding";
    // The change must still be recorded. Dropping it is up to its holder, and a run that cleaned
    // up after itself regardless would take the work from the other program.
    auto waiting = run(ReembeddingLease::pending(db()));
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->worker_id, "another program");
    EXPECT_EQ(settings().embedding_dimensions, 1536u);
    EXPECT_EQ(chunk_vectors().first, std::vector<std::int64_t>(30, 1536));
}

// A run that fails after staging one table takes its staged vectors with it.
TEST_F(AdminPages, a_failed_run_leaves_no_staged_vectors) {
    for (const auto* text : {"one", "two", "three"})
        ASSERT_TRUE(run(db().store_item(TextChunk::make("s", text, ::testing::fake_embedding(text, 1536), "u1"))));
    auto entity = KnowledgeEntity::make("s", "Garden", "Beds", KnowledgeEntityType::Idea, std::nullopt,
                                        ::testing::fake_embedding("garden", 1536), "u1");
    ASSERT_TRUE(run(db().store_item(entity)));
    // The answers are used in the order queued: three vectors of the right size 8 for the three
    // chunks, then one of size 5 for the entity. The chunks are therefore staged by the time the
    // run fails.
    for (int i = 0; i < 3; ++i)
        models_.script(::testing::fake_routes::kEmbeddings, ::testing::ScriptedAnswer::embeddings({std::vector<float>(8, 0.5f)}));
    models_.script(::testing::fake_routes::kEmbeddings, ::testing::ScriptedAnswer::embeddings({std::vector<float>(5, 0.1f)}));

    ASSERT_EQ(patch(admin_, "/update-model-settings", model_form("text-embedding-3-small", "8")).status, 200u);
    // Up to 10 s, 200 rounds of 50 ms. The assertion after it tells a run that is still going from
    // one that has ended.
    for (int i = 0; i < 200 && run(ReembeddingLease::pending(db())).value_or(std::nullopt); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(run(ReembeddingLease::pending(db())).value_or(std::nullopt)) << "the run never ended";
    // Three chunks and one entity make 4 requests. Fewer would mean that the run failed before
    // anything was staged, and the empty stage below would then prove nothing.
    EXPECT_EQ(models_.requests_to(::testing::fake_routes::kEmbeddings).size(), 4u) << "the chunks were staged";
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(settings().embedding_dimensions, 1536u);
}

}  // namespace
}  // namespace html_router::testing
