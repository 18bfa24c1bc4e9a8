// Every kind of submission through the production services, from the queue to the database:
// typed text, a web page (a loopback fixture through the capture's allow-list), a PDF, an image
// and an audio file, against the fake model service and the real Chromium.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include <fmt/format.h>

#include "common/storage/store.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "data_dir_test_base.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"
#include "ingestion_pipeline/pipeline/preparation.hpp"
#include "ingestion_pipeline/pipeline/stages.hpp"
#include "support/worker_runner.hpp"
#include "testing/fake_model_service.hpp"
#include "utils/pdf_ingestion/pdf_fixtures.hpp"
#include "utils/url_text_retrieval/fixture_server.hpp"

namespace ingestion_pipeline::pipeline {
namespace {

namespace asio = boost::asio;
namespace surreal = platform::surreal;
using namespace std::chrono_literals;

// The production services, with web pages captured through an allow-list for the fixture.
class FixtureCaptureServices : public DefaultPipelineServices {
public:
    // `capture` is kept as a reference and not copied, so it must outlive these services and any
    // coroutine they have started. Pages holds both in one object for that reason.
    FixtureCaptureServices(std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<const platform::openai::Client> ai,
                           AppConfig config, const utils::url_text_retrieval::WebCapture& capture)
        : DefaultPipelineServices(std::move(db), std::move(ai), std::move(config), nullptr), capture_(capture) {}

    // This override is the one place where the fixture's capture comes in: `capture_` goes to
    // payload_to_text_content, and the other steps are inherited. The payload is taken by value so
    // that the coroutine frame owns it across suspensions.
    asio::awaitable<Result<types::TextContent>> prepare_text_content(types::IngestionPayload payload) const override {
        co_return co_await preparation::payload_to_text_content(std::move(payload), *db_, *openai_client_, config_,
                                                                capture_);
    }

private:
    const utils::url_text_retrieval::WebCapture& capture_;
};

// Carries the result of a coroutine into a promise that a blocked thread waits on. The promise is
// a reference and must outlive the coroutine, while `work` is moved into the frame. If `work`
// throws, set_value is not reached and the exception goes on to the completion handler given to
// co_spawn. T cannot be void, because the awaited value is passed as an argument.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>& promise) {
    promise.set_value(co_await std::move(work));
}

// Runs a coroutine to its end from plain test code and gives its value. The strand keeps the
// coroutine's steps from running at the same time as each other, even if several threads serve the
// executor. The caller blocks until the work ends, so a call from a thread that the work itself
// needs would hang.
template <class T>
T run_on_strand(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(asio::make_strand(::testing::database::executor()), deliver(std::move(work), promise),
                   [&promise](std::exception_ptr failure) {
                       // `failure` is null after a normal end, and by then deliver has set the
                       // value. Storing a second result in the same promise would throw, hence the
                       // test.
                       if (failure) promise.set_exception(failure);
                   });
    // get() rethrows an exception stored by the handler, so a throw inside the work surfaces in
    // the calling test.
    return result.get();
}

class EndToEnd : public testing::DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        config_.openai_api_key = "test-key";
        // The address must be in `config_` before a test builds its services, since they are given
        // the configuration at construction. The same address goes to the client below, so both
        // point at the fake model.
        config_.openai_base_url = model_.base_url();
        db_ = std::make_shared<const SurrealDbClient>(db());
        openai_ = std::make_shared<const platform::openai::Client>("test-key", model_.base_url());
    }

    // Queues the payload, claims it and processes it with these services; gives the task's id.
    std::string ingest(types::IngestionPayload payload, std::shared_ptr<const PipelineServices> services) {
        // The claim below asks for the next ready task and not for this id, so no other ready task
        // may be waiting when ingest is called. The id given back is also the id under which the
        // content is stored, which is why tests pass it to expect_landed.
        auto task = run(types::IngestionTask::create_and_add_to_db(std::move(payload), "user-1", db()));
        EXPECT_TRUE(task) << task.error().display();
        auto claimed = run(types::IngestionTask::claim_next_ready(db(), "ingestion-worker-e2e", types::utc_now(),
                                                                 std::chrono::seconds(300)));
        // Two things are checked here: that the claim itself worked, and that it found a task.
        EXPECT_TRUE(claimed && *claimed);
        IngestionPipeline pipeline(db_, std::move(services));
        auto processed = run_on_strand(pipeline.process_task(**claimed));
        EXPECT_TRUE(processed) << processed.error().display();
        // The state is read back from the database, so the test sees what was stored and not just
        // what process_task returned.
        auto stored = run(db().get_item<types::IngestionTask>(task->id));
        EXPECT_TRUE(stored && *stored && (*stored)->state == types::TaskState::Succeeded);
        return task->id;
    }

    // Counts the rows that the first statement of `query` gives, with `id` bound as $id. A failed
    // query or a value that is not an array counts as 0, so callers that expect at least one row
    // fail on it without a crash.
    std::size_t rows(std::string_view query, const std::string& id) {
        auto answer = run(db().query(std::string(query), surreal::Object{{"id", id}}));
        auto value = types::statement_value(answer, 0);
        return value && (*value)->as_array() ? (*value)->as_array()->size() : 0;
    }

    // The content and its chunks, entities and edges are all stored.
    void expect_landed(const std::string& id, std::string_view text_part) {
        auto content = run(db().get_item<types::TextContent>(id));
        // ASSERT leaves only this helper, which must return void for it; the calling test goes on
        // to its next step.
        ASSERT_TRUE(content && *content) << "content " << id;
        EXPECT_NE((*content)->text.find(text_part), std::string::npos) << (*content)->text;
        // The counts are filtered by source id, so rows from content ingested earlier in the same
        // test do not add to them. Chunks and entities have a lower bound only, while exactly one
        // edge is expected for each content.
        EXPECT_GE(rows("SELECT id FROM text_chunk WHERE source_id = $id;", id), 1u);
        EXPECT_GE(rows("SELECT id FROM knowledge_entity WHERE source_id = $id;", id), 2u);
        EXPECT_EQ(rows("SELECT id FROM relates_to WHERE metadata.source_id = $id;", id), 1u);
    }

    // Puts the bytes into storage and builds the matching FileInfo, as an upload would have to
    // before a file payload can be queued. The fresh id in the path keeps two files of the same
    // name apart, as in user-1/<id>/notes.pdf.
    types::FileInfo stored_file(std::string name, std::string mime, std::string bytes) {
        types::FileInfo info;
        info.id = types::new_uuid_v4();
        // The path has to be built before the next line moves `name` away.
        info.path = "user-1/" + info.id + "/" + name;
        info.file_name = std::move(name);
        info.mime_type = std::move(mime);
        info.user_id = "user-1";
        auto put = run(common::storage::store::put_bytes_at(info.path, bytes, config_));
        EXPECT_TRUE(put);
        return info;
    }

    // A fixture server for pages, and the production services capturing through its allow-list.
    struct Pages {
        // Members are initialised in the order of their declaration, and that order matters:
        // `capture` needs the endpoint of a server that already exists, and `services` keeps a
        // reference to `capture`. The shared `services` must therefore not be used after this
        // Pages is gone.
        explicit Pages(const EndToEnd& test)
            : capture{{server.endpoint()}, {10s, 10s, 10s}},
              services(std::make_shared<const FixtureCaptureServices>(test.db_, test.openai_, test.config_, capture)) {}

        testing::FixtureServer server;
        utils::url_text_retrieval::WebCapture capture;
        std::shared_ptr<const FixtureCaptureServices> services;
    };

    // Queues a task for the page; with `max_attempts`, the task has that many attempts.
    std::optional<types::IngestionTask> queue_page(const std::string& url,
                                                   std::optional<std::int64_t> max_attempts = std::nullopt) {
        auto task = run(types::IngestionTask::create_and_add_to_db(
            types::IngestionPayload{types::IngestionPayload::Url{url, "", "web", "user-1"}}, "user-1", db()));
        EXPECT_TRUE(task) << task.error().display();
        if (!task) return std::nullopt;
        if (max_attempts) {
            // The limit is written straight to the stored row, so it must be set before the task
            // is claimed. `task` was made before this update and does not show it; callers use its
            // id.
            auto set = run(db().query("UPDATE type::thing('ingestion_task', $id) SET max_attempts = $max;",
                                      surreal::Object{{"id", task->id}, {"max", *max_attempts}}));
            EXPECT_TRUE(types::expect_all_ok(set));
        }
        return *task;
    }

    // Claims the next ready task (a failed one at once) as `worker`, without processing it.
    std::optional<types::IngestionTask> claim_as(std::string worker) {
        // A failed task may be scheduled for a later time. Moving the time of all tasks to now
        // makes a retry claimable without waiting, and it has to come before the claim takes its
        // own utc_now().
        auto now = run(db().query("UPDATE ingestion_task SET scheduled_at = time::now();"));
        EXPECT_TRUE(types::expect_all_ok(now));
        auto claimed = run(types::IngestionTask::claim_next_ready(db(), std::move(worker), types::utc_now(),
                                                                 std::chrono::seconds(300)));
        EXPECT_TRUE(claimed && *claimed);
        // A failed claim and a claim that found nothing both come out as nullopt; the EXPECT above
        // has already recorded either one.
        return claimed ? *claimed : std::nullopt;
    }

    // Serves the page at `path`, queues it and claims it as `worker`; gives the claimed task.
    std::optional<types::IngestionTask> serve_and_claim(Pages& pages, const std::string& path, std::string html,
                                                        std::optional<std::int64_t> max_attempts, std::string worker) {
        pages.server.page(path, std::move(html));
        if (!queue_page(pages.server.url(path), max_attempts)) return std::nullopt;
        return claim_as(std::move(worker));
    }

    types::TaskState state_of(const std::string& task_id) {
        auto task = run(db().get_item<types::IngestionTask>(task_id));
        EXPECT_TRUE(task && *task);
        // Cancelled is only a stand-by for a task that could not be read. The tests here compare
        // with DeadLetter, so it cannot pass for the expected state.
        return task && *task ? (*task)->state : types::TaskState::Cancelled;
    }

    // Claims the next ready task and processes it; gives the outcome.
    Result<void> attempt(const std::shared_ptr<const PipelineServices>& services) {
        auto claimed = claim_as("ingestion-worker-e2e");
        // claim_as has recorded a test failure by this point, so a test that expects a failed
        // attempt cannot pass merely because there was nothing to claim.
        if (!claimed) return std::unexpected(AppError::internal("nothing to claim"));
        IngestionPipeline pipeline(db_, services);
        return run_on_strand(pipeline.process_task(*claimed));
    }

    // An attempt killed right after its capture: the claimed task's page is captured and its
    // screenshot stored, nothing more; the task's lease then lapses.
    void capture_then_die(const types::IngestionTask& claimed, const PipelineServices& services) {
        // Only the prepare_content stage is run, outside process_task, so no outcome is recorded
        // and the task stays claimed, as it would after a crash.
        IngestionConfig tuning;
        PipelineContext ctx(claimed, *db_, tuning, services);
        EXPECT_TRUE(run_on_strand(stages::prepare_content(ctx, claimed.content)));
        // Claims here are made with a lease of 300 seconds. A lock set back by one hour is 3600
        // seconds old, well past that, so the next worker may take the task over at once.
        EXPECT_TRUE(types::expect_all_ok(run(db().query("UPDATE ingestion_task SET locked_at = time::now() - 1h;"))));
    }

    std::vector<types::FileInfo> files_of_user() {
        // The helpers above submit everything as user-1, so this covers the files of the whole
        // test. Tests that count them need a database without older file rows.
        auto answer = run(db().query("SELECT * FROM file WHERE user_id = 'user-1';"));
        auto files = types::take_all<types::FileInfo>(answer, 0);
        EXPECT_TRUE(files) << files.error().display();
        return files ? *files : std::vector<types::FileInfo>{};
    }

    bool object_exists(const types::FileInfo& file) {
        // Looks on disk and not in the database, so a test can tell a removed row from removed
        // bytes. A path that cannot be resolved counts as missing.
        auto path = common::storage::store::disk_path_for(file.path, config_);
        return path && std::filesystem::exists(*path);
    }

    ::testing::FakeModelService model_;
    // Members are destroyed in reverse order, so this fixture lets go of its client and database
    // handles before the fake model server above goes away.
    std::shared_ptr<const SurrealDbClient> db_;
    std::shared_ptr<const platform::openai::Client> openai_;
};

// The four kinds share one database and run one after the other, each finished before the next is
// queued. That order also feeds the last check, which needs entities stored by earlier tasks.
TEST_F(EndToEnd, typed_text_a_pdf_an_image_and_audio_land_with_the_production_services) {
    auto services = std::make_shared<const DefaultPipelineServices>(db_, openai_, config_, nullptr);
    auto text = ingest(types::IngestionPayload{types::IngestionPayload::Text{
                           "Otters hold hands while sleeping so they do not drift apart.", "", "animals", "user-1"}},
                       services);
    expect_landed(text, "Otters hold hands");

    auto pdf = ingest(types::IngestionPayload{types::IngestionPayload::File{
                          stored_file("notes.pdf", "application/pdf", testing::text_pdf()), "", "docs", "user-1"}},
                      services);
    expect_landed(pdf, "Velka keeps notes");

    // The hex escape ends at the letter j, which is not a hex digit, so the text after it stays
    // separate from the last byte. The expected text is the fake model's description, as the image
    // bytes hold no words.
    auto image = ingest(types::IngestionPayload{types::IngestionPayload::File{
                            stored_file("cat.jpg", "image/jpeg", "\xFF\xD8\xFFjpegbytes"), "", "pictures", "user-1"}},
                        services);
    expect_landed(image, "A short description of the image.");

    auto audio = ingest(types::IngestionPayload{types::IngestionPayload::File{
                            stored_file("talk.mp3", "audio/mpeg", "ID3audio"), "", "talks", "user-1"}},
                        services);
    expect_landed(audio, "This is a short transcription.");

    // The last chat request was made when the first three contents had already been stored. Its
    // second message, index 1, must therefore carry a KnowledgeEntity entry taken from them.
    auto chats = model_.requests_to(::testing::fake_routes::kChat);
    ASSERT_FALSE(chats.empty());
    auto last = nlohmann::json::parse(chats.back().body);
    EXPECT_NE(last["messages"][1]["content"].get<std::string>().find("\"KnowledgeEntity\""), std::string::npos)
        << "the later tasks were shown the user's similar entities";
}

TEST_F(EndToEnd, a_web_page_lands_with_its_screenshot_reference) {
    Pages pages(*this);
    auto& server = pages.server;
    server.page("/otters", "<html><head><title>Otters</title></head><body><article><h1>Otters</h1><p>Otters are "
                           "carnivorous mammals of the subfamily Lutrinae. There are thirteen extant species, all "
                           "semiaquatic, aquatic or marine, with diets based on fish and invertebrates.</p></article>"
                           "</body></html>");
    auto id = ingest(types::IngestionPayload{types::IngestionPayload::Url{server.url("/otters"), "", "web", "user-1"}},
                     pages.services);
    expect_landed(id, "Otters are carnivorous mammals");
    auto content = run(db().get_item<types::TextContent>(id));
    ASSERT_TRUE(content && *content && (*content)->url_info);
    EXPECT_EQ((*content)->url_info->title, "Otters");
    // `image_id` is a plain string while `id` is a record id, so meta::id() takes the key part out
    // before the two are compared.
    EXPECT_EQ(rows("SELECT id FROM file WHERE meta::id(id) = $id;", (*content)->url_info->image_id), 1u);
}

// The title fills both the title element and the heading, so a new title changes what the rendered
// page looks like and not only its metadata. Tests rely on this to get a different screenshot.
std::string article_page(std::string_view title, std::string_view text) {
    return fmt::format("<html><head><title>{0}</title></head><body><article><h1>{0}</h1><p>{1}</p></article></body>"
                       "</html>",
                       title, text);
}

// A page retried after a failed attempt: the first screenshot is removed unless the retry's
// capture gave the very same one.
TEST_F(EndToEnd, a_retried_page_keeps_only_the_screenshot_its_content_shows) {
    Pages pages(*this);
    auto& server = pages.server;
    const auto& services = pages.services;
    const std::string badgers = "Badgers are short-legged omnivores of the families Mustelidae and Mephitidae, "
                                "digging setts in woodland and meadow.";
    // Both rounds use the same server and path, so the rows of the first round are deleted before
    // the second. Without that, the check for exactly one file would count older screenshots.
    for (bool page_changes : {true, false}) {
        SCOPED_TRACE(page_changes ? "the page changed between attempts" : "the same page both times");
        ASSERT_TRUE(types::expect_all_ok(run(db().query("DELETE ingestion_task; DELETE text_content; DELETE file;"))));
        server.page("/badgers", article_page("Badgers", badgers));
        auto task = queue_page(server.url("/badgers"));
        ASSERT_TRUE(task);
        // The one scripted error is meant for the first attempt. The retry is given no script and
        // is expected to succeed on the fake's normal answer.
        model_.script(::testing::fake_routes::kChat, ::testing::ScriptedAnswer::error(500, "model down"));
        ASSERT_FALSE(attempt(services)) << "the first attempt fails after the capture";
        // Taken between the two attempts, because the retry may remove this row and its bytes, and
        // the checks below still need its id and path.
        auto first = files_of_user();
        ASSERT_EQ(first.size(), 1u) << "the first attempt stored its screenshot";

        if (page_changes) server.page("/badgers", article_page("Badgers, revised", badgers + " They sleep by day."));
        auto retried = attempt(services);
        ASSERT_TRUE(retried) << retried.error().display();
        auto content = run(db().get_item<types::TextContent>(task->id));
        ASSERT_TRUE(content && *content && (*content)->url_info);
        const auto& shown = (*content)->url_info->image_id;

        auto after = files_of_user();
        ASSERT_EQ(after.size(), 1u) << "no screenshot of the failed attempt is left";
        EXPECT_EQ(after[0].id, shown);
        EXPECT_TRUE(object_exists(after[0]));
        // With a changed page the ids must differ and the old bytes must be gone. With the same
        // page the id must be the same, and the object checked above is then the very one the
        // first attempt stored.
        if (page_changes) {
            EXPECT_NE(first[0].id, shown) << "the retry captured another screenshot";
            EXPECT_FALSE(object_exists(first[0])) << "the first screenshot's bytes are gone too";
        } else {
            EXPECT_EQ(first[0].id, shown) << "the same screenshot is used again";
        }
    }
}

// The attempt that stored the first screenshot is killed right after its capture; the attempt
// that takes the lapsed task over removes that screenshot all the same.
TEST_F(EndToEnd, a_page_taken_over_from_a_killed_attempt_keeps_no_screenshot_of_it) {
    Pages pages(*this);
    auto claimed = serve_and_claim(pages, "/moles",
                                   article_page("Moles", "Moles are small mammals adapted to a subterranean "
                                                         "lifestyle, with velvety fur and tiny eyes."),
                                   std::nullopt, "ingestion-worker-killed");
    ASSERT_TRUE(claimed);
    // From here the task looks abandoned: one screenshot is stored, no content refers to it, and
    // the lease has run out.
    capture_then_die(*claimed, *pages.services);
    auto first = files_of_user();
    ASSERT_EQ(first.size(), 1u);

    // The page must change before the takeover. The same page would give the same screenshot
    // again, and then there would be nothing to remove.
    pages.server.page("/moles", article_page("Moles, revised", "Moles dig tunnels and eat earthworms all year round."));
    auto taken_over = attempt(pages.services);
    ASSERT_TRUE(taken_over) << taken_over.error().display();
    auto content = run(db().get_item<types::TextContent>(claimed->id));
    ASSERT_TRUE(content && *content && (*content)->url_info);
    auto after = files_of_user();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, (*content)->url_info->image_id);
    EXPECT_NE(after[0].id, first[0].id);
    EXPECT_FALSE(object_exists(first[0]));
}

// A page whose attempts all fail ends DeadLetter with no retry to remove the screenshots they
// stored: they go then, unless another content shows the same one.
TEST_F(EndToEnd, a_dead_lettered_page_keeps_no_screenshot_that_nothing_shows) {
    Pages pages(*this);
    const std::string voles = "Voles are small rodents related to lemmings and hamsters, with stout bodies and "
                              "short hairy tails.";
    struct Case {
        std::string name;
        bool shown_elsewhere;
    };
    for (const auto& c : {Case{"no other content shows the screenshot", false},
                          Case{"another content shows the same screenshot", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(types::expect_all_ok(run(db().query("DELETE ingestion_task; DELETE text_content; DELETE file;"))));
        pages.server.page("/voles", article_page("Voles", voles));
        std::optional<std::string> other_content;
        // This must be finished before the second task is queued and the error is scripted.
        // Otherwise ingest could claim the wrong task, or the scripted error could hit this
        // content.
        if (c.shown_elsewhere)
            other_content = ingest(
                types::IngestionPayload{types::IngestionPayload::Url{pages.server.url("/voles"), "", "web", "user-1"}},
                pages.services);
        // With a limit of 2, the first failed attempt leaves the task open for a retry and the
        // second one ends it as DeadLetter.
        auto task = queue_page(pages.server.url("/voles"), 2);
        ASSERT_TRUE(task);

        // The analysis fails on both attempts, so neither reaches the removal a stored retry does;
        // without the other content the page changes in between, so the attempts store two
        // screenshots.
        model_.script(::testing::fake_routes::kChat, ::testing::ScriptedAnswer::error(500, "model down"));
        ASSERT_FALSE(attempt(pages.services));
        if (!c.shown_elsewhere)
            pages.server.page("/voles", article_page("Voles, revised", voles + " They breed all year."));
        model_.script(::testing::fake_routes::kChat, ::testing::ScriptedAnswer::error(500, "model down"));
        // Read after the first attempt and before the second, since the second is the one that
        // clears up. When no other content shows the screenshot, this list has exactly one file.
        auto stored_before = files_of_user();
        ASSERT_FALSE(attempt(pages.services));

        EXPECT_EQ(state_of(task->id), types::TaskState::DeadLetter);
        auto after = files_of_user();
        if (c.shown_elsewhere) {
            auto shown = run(db().get_item<types::TextContent>(*other_content));
            ASSERT_TRUE(shown && *shown && (*shown)->url_info);
            // The page stayed the same in this case, so both attempts and the other content share
            // one screenshot, and one file is left instead of three.
            ASSERT_EQ(after.size(), 1u) << "the screenshot another content shows stays";
            EXPECT_EQ(after[0].id, (*shown)->url_info->image_id);
            EXPECT_TRUE(object_exists(after[0]));
        } else {
            ASSERT_EQ(stored_before.size(), 1u) << "the first attempt stored its screenshot";
            EXPECT_TRUE(after.empty()) << "no screenshot of the dead task is left";
            EXPECT_FALSE(object_exists(stored_before[0])) << "the first screenshot's bytes are gone too";
        }
    }
}

// A dead task whose own content was stored whole by an earlier attempt (that attempt lost the
// task before marking it done) keeps the screenshot that content shows.
TEST_F(EndToEnd, a_dead_lettered_page_keeps_the_screenshot_its_own_stored_content_shows) {
    Pages pages(*this);
    auto claimed = serve_and_claim(pages, "/shrews",
                                   article_page("Shrews", "Shrews are small insectivores with long pointed snouts "
                                                          "and a very fast heartbeat."),
                                   2, "ingestion-worker-lost");
    ASSERT_TRUE(claimed);
    IngestionPipeline pipeline(db_, pages.services);
    // drive_pipeline is called directly, without process_task, so the content is stored but the
    // task is not marked as done. The claim counts as the first of its two attempts.
    auto stored = run_on_strand(pipeline.drive_pipeline(*claimed, claimed->content));
    ASSERT_TRUE(stored) << stored.error().display();

    ASSERT_TRUE(types::expect_all_ok(run(db().query("UPDATE ingestion_task SET locked_at = time::now() - 1h;"))));
    // The takeover is the second and last attempt. Its analysis fails, so the task ends as
    // DeadLetter while the content stored above stays in place.
    model_.script(::testing::fake_routes::kChat, ::testing::ScriptedAnswer::error(500, "model down"));
    ASSERT_FALSE(attempt(pages.services));
    EXPECT_EQ(state_of(claimed->id), types::TaskState::DeadLetter);
    auto content = run(db().get_item<types::TextContent>(claimed->id));
    ASSERT_TRUE(content && *content && (*content)->url_info);
    auto after = files_of_user();
    // The page did not change, so the last attempt captured the screenshot that the stored content
    // already shows. Removing it as a leftover would break that content.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, (*content)->url_info->image_id);
    EXPECT_TRUE(object_exists(after[0]));
}

// The killed attempt was the task's last: the worker that finds its lease lapsed gives the task up
// and removes the screenshot that attempt stored, as nothing shows it.
TEST_F(EndToEnd, a_page_given_up_after_its_killed_last_attempt_keeps_no_screenshot_of_it) {
    Pages pages(*this);
    auto claimed = serve_and_claim(pages, "/hedgehogs",
                                   article_page("Hedgehogs", "Hedgehogs are spiny mammals that roll into a ball "
                                                             "when threatened and hibernate through the winter."),
                                   1, "ingestion-worker-killed");
    ASSERT_TRUE(claimed);
    capture_then_die(*claimed, *pages.services);
    auto first = files_of_user();
    ASSERT_EQ(first.size(), 1u);

    auto pipeline = std::make_shared<const IngestionPipeline>(db_, pages.services);
    // Waits for both effects, the state and the removal, because the worker may be seen between
    // the two. A wait on the state alone could let the checks below run too early.
    auto given_up = [&] {
        return state_of(claimed->id) == types::TaskState::DeadLetter && files_of_user().empty();
    };
    // A worker is run here and not attempt(), which expects to claim a task: this one has used its
    // only attempt and is to be given up, not processed.
    EXPECT_TRUE(testing_support::run_worker_until(db_, pipeline, given_up));
    auto dead = run(db().get_item<types::IngestionTask>(claimed->id));
    ASSERT_TRUE(dead && *dead);
    EXPECT_EQ((*dead)->state, types::TaskState::DeadLetter);
    EXPECT_EQ((*dead)->error_message, "Lease expired after the last attempt");
    EXPECT_TRUE(files_of_user().empty());
    EXPECT_FALSE(object_exists(first[0]));
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline
