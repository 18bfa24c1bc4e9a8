// Text contents and chunks on the real engine: edits, file references, full-text search,
// deletion by source and re-embedding.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/utils/embedding.hpp"
#include "storage/types/content_engine.hpp"
#include "testing/full_reembedding.hpp"
#include "testing/fake_model_service.hpp"

namespace common::storage::types {
namespace {

using engine::vector_of;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;

// Designated initialisers run in declaration order, and this order matters: path copies user_id
// and name before file_name and user_id move them away. Moving either string ahead of path would
// build it from a moved-from value. For "f1", "a.txt" and "u1" the path is "u1/f/a.txt"; its
// middle part is the fixed letter f, not the id, and the digest is the same 64 letters for each
// file, so tests tell files apart by id.
FileInfo file_named(std::string id, std::string name, std::string user_id) {
    auto now = utc_now();
    return FileInfo{.id = std::move(id),
                    .created_at = now,
                    .updated_at = now,
                    .sha256 = std::string(64, 'a'),
                    .path = user_id + "/" + "f/" + name,
                    .file_name = std::move(name),
                    .mime_type = "text/plain",
                    .user_id = std::move(user_id)};
}

class TextContentQueries : public engine::MigratedDatabase {};

TEST_F(TextContentQueries, stored_content_reads_back_whole) {
    // Context, file and web source are all set here, so the comparison after loading also covers
    // the nested records and not just the plain strings.
    auto content = TextContent::make("Body", "ctx", "Notes", file_named("f1", "a.txt", "u1"),
                                     UrlInfo{"https://example.com/", "Example", "img-1"}, "u1");
    store(content);
    EXPECT_EQ(load<TextContent>(content.id), content);
}

TEST_F(TextContentQueries, patch_changes_only_the_owners_record) {
    auto content = TextContent::make("old text", std::nullopt, "old", file_named("f1", "a.txt", "u1"),
                                     UrlInfo{"https://a.example/", "A", "img"}, "u1");
    store(content);
    // The pause lets the clock move on between make and patch. Without it both times could fall in
    // the same tick and the strict updated_at comparison below would fail now and then.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // After the owner come context, category and text, in that order. The context goes from absent
    // to an empty string, which tells "set to empty" apart from "not given".
    auto patched = run(TextContent::patch(db(), content.id, "u1", "", "new", "new text"));
    ASSERT_TRUE(patched) << patched.error().debug();
    auto after = load<TextContent>(content.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->context, std::optional<std::string>(""));  // an empty note is kept, not dropped
    EXPECT_EQ(after->category, "new");
    EXPECT_EQ(after->text, "new text");
    EXPECT_GT(after->updated_at, after->created_at);
    // From here on the checks cover what patch takes no argument for: creation time, file, web
    // source and owner must come through untouched.
    EXPECT_EQ(after->created_at, content.created_at);
    EXPECT_EQ(after->file_info, content.file_info);
    EXPECT_EQ(after->url_info, content.url_info);
    EXPECT_EQ(after->user_id, "u1");

    struct Case {
        const char* name;
        std::string id;
        std::string user_id;
    };
    // Both refusals must give the same kind and message, so a caller cannot learn from the answer
    // whether an id exists under another user.
    const Case refused[] = {{"another user's record", content.id, "u2"}, {"a missing record", "no-such-id", "u1"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto result = run(TextContent::patch(db(), c.id, c.user_id, "x", "x", "x"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::NotFound);
        EXPECT_EQ(*result.error().message(), "Content not found");
    }
    // The reference is the state after the accepted patch, not the content first stored, which
    // differs by now.
    EXPECT_EQ(load<TextContent>(content.id), after) << "a refused patch changes nothing";
    EXPECT_FALSE(load<TextContent>("no-such-id")) << "a patch never creates a record";
}

TEST_F(TextContentQueries, has_other_with_file_looks_past_the_excluded_content_and_its_owner) {
    auto mine = TextContent::make("a", std::nullopt, "c", file_named("f1", "a.txt", "u1"), std::nullopt, "u1");
    auto only_here = TextContent::make("b", std::nullopt, "c", file_named("f2", "b.txt", "u1"), std::nullopt, "u1");
    // This content belongs to u2 while its file record still names u1 and carries the same id as
    // the file of the first content. A lookup that filtered by either owner could miss it.
    auto theirs = TextContent::make("c", std::nullopt, "c", file_named("f1", "a.txt", "u1"), std::nullopt, "u2");
    store(mine);
    store(only_here);
    store(theirs);
    struct Case {
        const char* name;
        std::string file_id;
        std::string exclude_id;
        bool other;
    };
    // Traced through the three records: f1 without the first content still leaves the one of u2,
    // so true; f2 without its single holder leaves none, so false; f9 matches nothing even before
    // the exclusion.
    const Case cases[] = {
        {"another user's content holds the file", "f1", mine.id, true},
        {"only the excluded content holds it", "f2", only_here.id, false},
        {"no content holds it", "f9", mine.id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = run(TextContent::has_other_with_file(db(), c.file_id, c.exclude_id));
        // The result wraps a bool, so this line checks that the query ran, and the dereference
        // below checks what it answered. Testing the wrapper alone would accept a false answer.
        ASSERT_TRUE(other) << other.error().debug();
        EXPECT_EQ(*other, c.other);
    }
}

class TextContentSearch : public engine::MigratedDatabase {
protected:
    // Runs the search and unwraps it. An ASSERT cannot be used in a function that returns a value,
    // so a failed query is recorded as a test failure and an empty list goes back; callers that
    // index into the hits must assert the size first.
    std::vector<TextContentSearchResult> search(std::string terms, std::string user_id, std::int64_t limit = 10) {
        auto hits = run(TextContent::search(db(), std::move(terms), std::move(user_id), limit));
        EXPECT_TRUE(hits) << hits.error().debug();
        return hits ? std::move(*hits) : std::vector<TextContentSearchResult>{};
    }
};

TEST_F(TextContentSearch, finds_a_content_by_its_file_name_alone) {
    // The word searched for stands in the file name alone, not in text or category, so a hit
    // proves that file names are searched too. The second content is there to be left out.
    store(TextContent::make("quarterly figures", std::nullopt, "Work", file_named("f1", "budget.pdf", "u1"),
                            std::nullopt, "u1"));
    store(TextContent::make("unrelated words", std::nullopt, "Home", std::nullopt, std::nullopt, "u1"));
    auto hits = search("budget", "u1");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].highlighted_file_name, "<b>budget</b>.pdf");
    // A field that is present but does not match comes back as plain text without marks, unlike an
    // absent field, which gives no value.
    EXPECT_EQ(hits[0].highlighted_text, "quarterly figures");
    EXPECT_FALSE(hits[0].highlighted_context) << "a field the content lacks has no highlight";
    ASSERT_TRUE(hits[0].file_info);
}

TEST_F(TextContentSearch, scores_a_typed_note_whose_other_fields_are_absent) {
    // Notes without context, file or web source: their missing fields must not void the sum.
    for (const char* text : {"garden beds in spring", "shopping list", "call the plumber", "tax forms"})
        store(TextContent::make(text, std::nullopt, "Misc", std::nullopt, std::nullopt, "u1"));
    // The one note with the word in two fields. With the four above, two of five notes match: this
    // one by text and context, "garden beds in spring" by text alone.
    store(TextContent::make("a garden gate", "about the garden", "Misc", std::nullopt, std::nullopt, "u1"));
    auto hits = search("garden", "u1");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_GT(hits[0].score, 0.0f);
    EXPECT_GT(hits[1].score, 0.0f);
    // Equal scores would pass here, so the next line settles the order: this note is the one with
    // a context, and its highlight can come from no other hit.
    EXPECT_GE(hits[0].score, hits[1].score);
    EXPECT_EQ(hits[0].highlighted_context, "about the <b>garden</b>") << "two matching fields rank first";
}

TEST_F(TextContentSearch, keeps_to_the_user_and_the_limit) {
    for (int i = 0; i < 4; ++i)
        store(TextContent::make("river walk " + std::to_string(i), std::nullopt, "Trips", std::nullopt, std::nullopt,
                                "u1"));
    // The same word under another user. Without the owner filter it would turn up in the unlimited
    // search below and raise the count from 4 to 5.
    store(TextContent::make("river walk of another user", std::nullopt, "Trips", std::nullopt, std::nullopt, "u2"));
    auto limited = search("river", "u1", 3);
    EXPECT_EQ(limited.size(), 3u);
    for (const auto& hit : search("river", "u1")) EXPECT_EQ(hit.user_id, "u1");
    // The default limit of 10 lies above the four matches, so this count shows the owner filter at
    // work and not the cut-off, which the limit of 3 tests above.
    EXPECT_EQ(search("river", "u1").size(), 4u);
    EXPECT_TRUE(search("river", "u3").empty());
}

TEST_F(TextContentSearch, highlights_are_escaped_with_only_the_match_marks) {
    // Markup stands in a field that matches, in one that does not and in a title that already
    // holds bold tags. Stored text must be escaped apart from the match marks: escaping after the
    // marks were put in would destroy them, and no escaping would let stored tags through.
    store(TextContent::make("<script>alert('x')</script> payload", std::nullopt, "<i>cat</i>", std::nullopt,
                            UrlInfo{"https://evil.example/?q=\"payload\"", "<b>payload</b>", "img"}, "u1"));
    auto hits = search("payload", "u1");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].highlighted_text, "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; <b>payload</b>");
    EXPECT_EQ(hits[0].highlighted_category, "&lt;i&gt;cat&lt;/i&gt;");
    // The stored bold tags come out as entities and the inner pair is the match mark, so a reader
    // can tell the two apart even though they are the same tag.
    EXPECT_EQ(hits[0].highlighted_url_title, "&lt;b&gt;<b>payload</b>&lt;/b&gt;");
    EXPECT_EQ(hits[0].text, "<script>alert('x')</script> payload") << "the record's own fields stay as stored";
}

TEST_F(TextContentSearch, a_missing_index_is_a_database_error) {
    store(TextContent::make("some text", std::nullopt, "c", std::nullopt, std::nullopt, "u1"));
    // Taking away one full-text index is enough to make the search fail. The error must reach the
    // caller, since an empty list would look like a search without matches.
    auto removed = run(db().query("REMOVE INDEX text_content_fts_text_idx ON TABLE text_content;"));
    ASSERT_TRUE(expect_ok(removed, 0));
    auto hits = run(TextContent::search(db(), "x", "u1", 5));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().kind(), AppError::Kind::Database);
}

// ---- Chunks ------------------------------------------------------------------------------

class TextChunkQueries : public engine::MigratedDatabase {};

TEST_F(TextChunkQueries, delete_by_source_id_removes_only_the_users_chunks_of_that_source) {
    // The first two chunks share source and user and must both go. The other two each differ in
    // one of the two keys, so a deletion that ignored either key would remove one of them.
    auto gone_1 = TextChunk::make("s1", "a", vector_of(0.1f), "u1");
    auto gone_2 = TextChunk::make("s1", "b", vector_of(0.2f), "u1");
    auto other_source = TextChunk::make("s2", "c", vector_of(0.3f), "u1");
    auto other_user = TextChunk::make("s1", "d", vector_of(0.4f), "u2");
    for (const auto* chunk : {&gone_1, &gone_2, &other_source, &other_user}) store(*chunk);

    ASSERT_TRUE(run(TextChunk::delete_by_source_id(db(), "s1", "u1")));
    EXPECT_FALSE(load<TextChunk>(gone_1.id));
    EXPECT_FALSE(load<TextChunk>(gone_2.id));
    EXPECT_EQ(load<TextChunk>(other_source.id), other_source);
    EXPECT_EQ(load<TextChunk>(other_user.id), other_user);
    EXPECT_TRUE(run(TextChunk::delete_by_source_id(db(), "no-such-source", "u1"))) << "nothing to delete is fine";
}

class ChunkReembedding : public engine::MigratedDatabase {
protected:
    // Must be declared before the client: members are initialised in declaration order, and the
    // client reads the base URL from this service. Destruction runs the other way, so the client
    // goes first.
    FakeModelService fake;
    platform::openai::Client ai{"key", fake.base_url()};
    // No waiting between attempts keeps the failure tests fast. A batch size of 2 splits the three
    // chunks used below into a full batch and a partial one, so the step from one batch to the
    // next is exercised.
    static constexpr ReembeddingOptions kQuick{.retry_waits = {}, .batch_size = 2};

    Result<void> reembed(std::uint32_t dimensions) {
        return run(full_reembedding(db(), ai, "embed-model", dimensions, kQuick));
    }
};

TEST_F(ChunkReembedding, without_chunks_only_redefines_the_index) {
    ASSERT_TRUE(reembed(8));
    // The space after the number is part of the match; without it "DIMENSION 8" would also be
    // found in "DIMENSION 80".
    EXPECT_NE(index_definition("text_chunk", "idx_embedding_chunks").find("DIMENSION 8 "), std::string::npos);
    EXPECT_TRUE(fake.requests_to(routes::kEmbeddings).empty());
}

TEST_F(ChunkReembedding, gives_every_chunk_of_every_user_a_new_vector_in_batches) {
    // The chunks span two sources and two users because the run takes no user: a change of vector
    // size concerns the whole table.
    std::vector<TextChunk> chunks = {TextChunk::make("s1", "first piece", vector_of(0.1f), "u1"),
                                     TextChunk::make("s1", "second piece", vector_of(0.2f), "u1"),
                                     TextChunk::make("s2", "third piece", vector_of(0.3f), "u2")};
    for (const auto& chunk : chunks) store(chunk);

    auto done = reembed(8);
    ASSERT_TRUE(done) << done.error().debug();
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.chunk);
        auto after = load<TextChunk>(chunk.id);
        ASSERT_TRUE(after);
        // The fake derives its vector from text and size, so the expected value can be computed
        // here. It also shows that each chunk got the vector of its own text and not that of a
        // neighbour in the batch.
        EXPECT_EQ(after->embedding, ::testing::fake_embedding(chunk.chunk, 8));
        EXPECT_GT(after->updated_at, chunk.updated_at);
        EXPECT_EQ(after->chunk, chunk.chunk);
    }
    // Three chunks give three requests: batches group the chunks, but each text is sent in a
    // request of its own.
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 3u);
    EXPECT_NE(index_definition("text_chunk", "idx_embedding_chunks").find("DIMENSION 8 "), std::string::npos);
}

TEST_F(ChunkReembedding, a_chunk_written_with_the_old_size_during_the_run_is_embedded_before_the_switch) {
    auto first = TextChunk::make("s1", "first piece", vector_of(0.1f), "u1");
    auto second = TextChunk::make("s1", "second piece", vector_of(0.2f), "u1");
    store(first);
    store(second);
    // A small projection for the query below, which needs the id and text of each chunk in the
    // order the table yields them.
    struct Row {
        std::string id;
        std::string chunk;
        static constexpr auto fields() { return std::tuple{id_field<Row>(), field("chunk", &Row::chunk)}; }
    };
    // The run embeds in table order; its first answer is slow, and meanwhile an ingestion that
    // began before the change stores a chunk of the old size.
    auto order = select<Row>("SELECT id, chunk FROM text_chunk;");
    ASSERT_EQ(order.size(), 2u);
    // The scripted answer goes to whichever chunk is asked for first, so it must hold the vector
    // of the first row in table order, which need not be the chunk stored first. Requests after it
    // get the fake's normal answers.
    fake.script(routes::kEmbeddings,
                ScriptedAnswer::embeddings({::testing::fake_embedding(order[0].chunk, 8)})
                    .with_delay(std::chrono::milliseconds(1500)));
    // The run needs its own thread because this one has to store a chunk meanwhile. The loop below
    // waits until the first request has arrived, so the late chunk is written while the delayed
    // answer holds the run, not before it starts.
    auto running = std::async(std::launch::async, [&] { return reembed(8); });
    while (fake.requests_to(routes::kEmbeddings).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto late = TextChunk::make("s2", "late piece", vector_of(0.3f), "u2");
    store(late);

    auto done = running.get();
    ASSERT_TRUE(done) << done.error().debug();
    for (const auto* chunk : {&first, &second, &late}) {
        SCOPED_TRACE(chunk->chunk);
        EXPECT_EQ(load<TextChunk>(chunk->id)->embedding, ::testing::fake_embedding(chunk->chunk, 8));
    }
    // Two chunks from the start and the late one make three. A higher count would mean that
    // picking up the latecomer embedded the finished chunks again.
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 3u);
    EXPECT_NE(index_definition("text_chunk", "idx_embedding_chunks").find("DIMENSION 8 "), std::string::npos);
}

TEST_F(ChunkReembedding, retries_a_failed_request) {
    auto chunk = TextChunk::make("s1", "piece", vector_of(0.1f), "u1");
    store(chunk);
    // One error is scripted, so the second attempt gets a normal answer: two requests in all for a
    // single chunk.
    fake.script(routes::kEmbeddings, ScriptedAnswer::error(500, "busy"));
    ASSERT_TRUE(reembed(4));
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 2u);
    EXPECT_EQ(load<TextChunk>(chunk.id)->embedding, ::testing::fake_embedding("piece", 4));
}

// A failing service is asked four times; an unusable vector ends the run at the first answer,
// since the model answers so every time.
TEST_F(ChunkReembedding, refuses_unusable_vectors_before_writing_anything) {
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> answers;
        AppError::Kind kind;
        const char* message_part;
        std::size_t requests;
    };
    // Queues the same answer four times, enough for a run that uses up all its attempts. A run
    // that stops earlier leaves some behind, which the end of the loop has to clear.
    auto four = [](ScriptedAnswer answer) { return std::vector<ScriptedAnswer>(4, answer); };
    // The second case sends two components where four are asked for. The third has the right
    // length, so it gets past the length check, but 1e39 is beyond the largest float, about
    // 3.4e38, though it is valid JSON.
    const Case cases[] = {
        {"four failed requests", four(ScriptedAnswer::error(500, "down")), AppError::Kind::OpenAI, "down", 4},
        {"vectors of another length", four(ScriptedAnswer::embeddings({{0.5f, 0.5f}})), AppError::Kind::InternalError,
         "has incorrect dimension (2). Expected 4. Aborting.", 1},
        {"a component that is not finite",
         {ScriptedAnswer::json(
             R"({"object":"list","model":"m","data":[{"object":"embedding","index":0,"embedding":[1e39,0,0,0]}]})")},
         AppError::Kind::InternalError, "not a finite number", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = TextChunk::make("s1", "first", vector_of(0.1f), "u1");
        auto second = TextChunk::make("s1", "second", vector_of(0.2f), "u1");
        store(first);
        store(second);
        for (const auto& answer : c.answers) fake.script(routes::kEmbeddings, answer);
        // The fake keeps its request log across cases, so each case counts from here. After the
        // first case the log already holds four entries.
        const auto asked_before = fake.requests_to(routes::kEmbeddings).size();

        auto done = reembed(4);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug();
        EXPECT_NE(done.error().display().find(c.message_part), std::string::npos) << done.error().display();
        EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size() - asked_before, c.requests);
        // Old vectors and the old index size must survive together: new vectors under the old
        // index, or the reverse, would leave chunks that do not fit it.
        EXPECT_EQ(load<TextChunk>(first.id), first);
        EXPECT_EQ(load<TextChunk>(second.id), second);
        EXPECT_NE(index_definition("text_chunk", "idx_embedding_chunks").find("DIMENSION 1536 "), std::string::npos);
        // Clears both chunks so the next case starts with an empty table. The drain below then
        // sends one request per unused answer: the length case queued four and used one, so three
        // remain; the other two cases leave none.
        ASSERT_TRUE(run(TextChunk::delete_by_source_id(db(), "s1", "u1")));
        // What the scripted answers left over must not reach the next case.
        while (fake.requests_to(routes::kEmbeddings).size() - asked_before < c.answers.size())
            ASSERT_TRUE(run(utils::embedding::embedding_of_any_length(ai, "drain", "m", 4)));
    }
}

}  // namespace
}  // namespace common::storage::types
