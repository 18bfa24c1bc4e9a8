// Text contents, chunks, entities and relationships as values: their read, written and template
// forms, constructors, the entity type parser and safe highlights.

#include <gtest/gtest.h>

#include <set>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/search_highlight.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "storage/types/row_edits.hpp"

namespace common::storage::types {
namespace {

using surreal::Array;
using surreal::Datetime;
using surreal::Object;
using surreal::RecordId;
using surreal::Value;
using row_edits::with;
using row_edits::without;

// The id is plain text here, the form a nested file has after writing; the round-trip test swaps
// in a record id to cover the other form.
Object file_row() {
    return Object{{"id", "f1"},          {"created_at", Datetime{1746308425, 0}}, {"updated_at", Datetime{1746308425, 0}},
                  {"sha256", "ab"},      {"path", "u1/f1/notes.txt"},             {"file_name", "notes.txt"},
                  {"mime_type", "text/plain"}, {"user_id", "u1"}};
}

// A minimal row: file_info, url_info and context are left out, so each test adds just the optional
// field it is about.
Object content_row() {
    return Object{{"id", RecordId("text_content", "c1")}, {"created_at", Datetime{1746308425, 0}},
                  {"updated_at", Datetime{1746308425, 0}}, {"text", "Some text"},
                  {"category", "Notes"}, {"user_id", "u1"}};
}

Object url_info_row() { return Object{{"url", "https://example.com/"}, {"title", "Example"}, {"image_id", "f9"}}; }

// Looks for a part of the message, usually the field's name, so that a row refused for some
// unrelated reason does not pass as the expected failure.
template <class T>
void expect_read_fails(const Value& row, std::string_view part) {
    auto read = from_stored<T>(row);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find(part), std::string::npos) << read.error().message;
}

// ---- TextContent ---------------------------------------------------------------------------

TEST(TextContentRecord, reads_a_typed_note_with_sources_and_context_absent) {
    auto read = from_stored<TextContent>(content_row());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->id, "c1");
    EXPECT_FALSE(read->file_info);
    EXPECT_FALSE(read->url_info);
    EXPECT_FALSE(read->context);
    // Absent optionals must reach a template as none, so that a template can test for them.
    auto tmpl = to_template(*read);
    EXPECT_TRUE(tmpl.get_attr("file_info").is_none());
    EXPECT_TRUE(tmpl.get_attr("url_info").is_none());
    EXPECT_TRUE(tmpl.get_attr("context").is_none());
}

TEST(TextContentRecord, reading_follows_the_rules_of_each_field) {
    struct Case {
        const char* name;
        Object row;
        const char* failure;  // null: reads
    };
    // Each row differs from a readable one in a single field, so a failure points at that field's
    // rule. Null and NONE both mean absent for an optional field, while an optional object that is
    // present must be complete: a url_info without its image_id fails the whole record instead of
    // being dropped.
    const Case cases[] = {
        {"context null reads as absent", with(content_row(), "context", Value::null()), nullptr},
        {"context NONE reads as absent", with(content_row(), "context", Value::none()), nullptr},
        {"url_info without image_id fails", with(content_row(), "url_info", without(url_info_row(), "image_id")),
         "image_id"},
        {"complete url_info reads", with(content_row(), "url_info", url_info_row()), nullptr},
        {"missing category fails", without(content_row(), "category"), "category"},
        {"missing text fails", without(content_row(), "text"), "text"},
        {"missing user_id fails", without(content_row(), "user_id"), "user_id"},
        {"missing created_at reads as the epoch", without(content_row(), "created_at"), nullptr},
        {"file_info that is not a file record fails", with(content_row(), "file_info", Object{{"id", "f1"}}),
         "file_info"},
        {"extra keys are skipped", with(content_row(), "score", 1.5), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            expect_read_fails<TextContent>(c.row, c.failure);
        } else {
            auto read = from_stored<TextContent>(c.row);
            EXPECT_TRUE(read) << read.error().message;
        }
    }
    // The table only shows that the row reads; this pins the value a missing created_at gets, the
    // default Timestamp, not the current time.
    auto epoch = from_stored<TextContent>(without(content_row(), "created_at"));
    EXPECT_EQ(epoch->created_at, Timestamp{});
}

// The stored record id file:f1 is read as the bare key "f1", and writing the content again keeps
// that plain text inside file_info. Comparing the whole record after a second read shows that both
// id forms lead to the same value.
TEST(TextContentRecord, nested_file_info_keeps_its_plain_id_and_round_trips) {
    auto read = from_stored<TextContent>(with(content_row(), "file_info", with(file_row(), "id", RecordId("file", "f1"))));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->file_info);
    EXPECT_EQ(read->file_info->id, "f1");

    auto content = TextContent::make("text", "ctx", "cat", read->file_info, UrlInfo{"https://a/", "A", "img"}, "u1");
    auto written = to_stored(content);
    const auto* nested = written.as_object()->find("file_info")->as_object();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(*nested->find("id"), Value("f1"));
    // The nested timestamp must stay a datetime in the written form and not turn into text.
    EXPECT_TRUE(nested->find("created_at")->as_datetime());
    auto back = from_stored<TextContent>(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, content);
}

TEST(TextContentRecord, written_form_leaves_out_absent_values_and_keeps_field_order) {
    auto content = TextContent::make("text", std::nullopt, "cat", std::nullopt, std::nullopt, "u1");
    auto written = to_stored(content);
    std::vector<std::string> keys;
    // Keys holding none are skipped, so the check accepts a writer that omits an absent field as
    // well as one that sets it to none. Of the nine fields, file_info, url_info and context drop
    // out here, leaving six in their declared order.
    for (const auto& [key, value] : *written.as_object())
        if (!value.is_none()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "text", "category", "user_id"}));
    // Both timestamps must come from one reading of the clock; two separate readings could differ.
    EXPECT_EQ(content.created_at, content.updated_at);
    EXPECT_EQ(content.id.size(), 36u);
}

TEST(TextContentSearchResultRecord, reads_highlights_and_requires_a_score) {
    // One highlight is present, one is NONE and the others are missing, which covers the ways a
    // search can return them. Only the score is required: the plain content row at the end of the
    // read checks fails on it.
    auto row = with(with(content_row(), "score", 2.5), "highlighted_text", "<b>Some</b> text");
    row.set("highlighted_context", Value::none());
    auto read = from_stored<TextContentSearchResult>(row);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FLOAT_EQ(read->score, 2.5f);
    EXPECT_EQ(read->highlighted_text, "<b>Some</b> text");
    EXPECT_FALSE(read->highlighted_context);
    expect_read_fails<TextContentSearchResult>(content_row(), "score");

    auto tmpl = to_template(*read);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tmpl.as_map()) keys.push_back(key);
    // The nine content fields come first, so the score sits at zero-based position 9, and six more
    // keys follow it to make 16. A field added to the content record shifts both numbers.
    EXPECT_EQ(keys.size(), 16u);
    EXPECT_EQ(keys[9], "score");
    EXPECT_EQ(keys.back(), "highlighted_url_title");
}

// ---- TextChunk -----------------------------------------------------------------------------

Object chunk_row() {
    // The embedding mixes a fraction with a whole number, since a stored vector can hold either
    // kind. The row has no timestamps, so reading it also shows that they are not required.
    return Object{{"id", RecordId("text_chunk", "k1")}, {"source_id", "c1"}, {"chunk", "piece"},
                  {"embedding", Array{0.5, 1}}, {"user_id", "u1"}};
}

TEST(TextChunkRecord, reads_and_refuses_by_its_rules) {
    auto read = from_stored<TextChunk>(chunk_row());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->id, "k1");
    // The integer 1 has to become 1.0f instead of being refused or skipped, which would shorten
    // the vector.
    EXPECT_EQ(read->embedding, (std::vector<float>{0.5f, 1.0f}));
    // Text that looks like a list of numbers is not parsed into a vector.
    expect_read_fails<TextChunk>(with(chunk_row(), "embedding", "0.5,1"), "embedding");
    // Removes one required key at a time and expects the error to name that same key.
    for (const char* key : {"source_id", "chunk", "embedding", "user_id"}) {
        SCOPED_TRACE(key);
        expect_read_fails<TextChunk>(without(chunk_row(), key), key);
    }
}

// The two calls have identical arguments, so the ids can only differ because each call makes a new
// one; they are not derived from the content.
TEST(TextChunkRecord, make_gives_fresh_ids_and_equal_timestamps) {
    auto a = TextChunk::make("c1", "x", {1.0f}, "u1");
    auto b = TextChunk::make("c1", "x", {1.0f}, "u1");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.created_at, a.updated_at);
    auto back = from_stored<TextChunk>(to_stored(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
}

// ---- KnowledgeEntityType -------------------------------------------------------------------

TEST(KnowledgeEntityTypeText, from_is_case_insensitive_and_falls_back_to_document) {
    struct Case {
        const char* text;
        KnowledgeEntityType type;
    };
    using enum KnowledgeEntityType;
    // Only letter case is forgiven. Spaces are not trimmed and separators are not removed, so "
    // idea" and "text_snippet" both end up as Document, as do empty and unknown names. The last
    // literal is split in two because d, e and a are hex digits and would otherwise be read as
    // part of the \xB0 escape.
    const Case cases[] = {
        {"idea", Idea},          {"Idea", Idea},          {"IDEA", Idea},
        {"project", Project},    {"PAGE", Page},          {"document", Document},
        {"TextSnippet", TextSnippet}, {"textsnippet", TextSnippet}, {"TEXTSNIPPET", TextSnippet},
        {"text_snippet", Document},   {"text snippet", Document},   {" idea", Document},
        {"idea ", Document},     {"", Document},          {"Person", Document},
        {"\xC4\xB0" "dea", Document},  // a dotted capital I lower-cases to two characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(knowledge_entity_type_from(c.text), c.type);
    }
}

TEST(KnowledgeEntityTypeText, variants_are_the_five_names_in_order) {
    // The order is part of the check, so reordering the variants fails here even if the names stay
    // the same.
    auto names = knowledge_entity_type_variants();
    EXPECT_EQ(names, (std::array<std::string_view, 5>{"Idea", "Project", "Document", "Page", "TextSnippet"}));
}

// ---- KnowledgeEntity -----------------------------------------------------------------------

Object entity_row() {
    // The entity type is stored as its exact variant name. There is no metadata and there are no
    // timestamps, so the first case below also shows that they may be missing.
    return Object{{"id", RecordId("knowledge_entity", "e1")}, {"source_id", "c1"},       {"name", "Garden plan"},
                  {"description", "Beds for spring"},          {"entity_type", "Project"}, {"embedding", Array{0.25}},
                  {"user_id", "u1"}};
}

TEST(KnowledgeEntityRecord, reads_by_its_rules) {
    struct Case {
        const char* name;
        Object row;
        const char* failure;
    };
    // Reading is stricter than knowledge_entity_type_from: the stored text "idea" is refused here,
    // while the parser turns it into Idea. A wrong type in the database therefore shows up as an
    // error and does not quietly become Document.
    const Case cases[] = {
        {"without metadata", entity_row(), nullptr},
        {"with map metadata", with(entity_row(), "metadata", Object{{"a", 1}}), nullptr},
        {"lower-case entity type fails", with(entity_row(), "entity_type", "idea"), "entity_type"},
        {"missing embedding reads, as listings leave it out", without(entity_row(), "embedding"), nullptr},
        {"missing name fails", without(entity_row(), "name"), "name"},
        {"missing description fails", without(entity_row(), "description"), "description"},
        {"missing entity_type fails", without(entity_row(), "entity_type"), "entity_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            expect_read_fails<KnowledgeEntity>(c.row, c.failure);
        } else {
            auto read = from_stored<KnowledgeEntity>(c.row);
            EXPECT_TRUE(read) << read.error().message;
        }
    }
    // The table checks only whether rows read; these lines check the values. Metadata arrives as
    // JSON with its content intact, absent metadata stays absent, and a missing embedding becomes
    // an empty vector.
    auto with_metadata = from_stored<KnowledgeEntity>(with(entity_row(), "metadata", Object{{"a", 1}}));
    EXPECT_EQ(with_metadata->metadata, nlohmann::json({{"a", 1}}));
    EXPECT_FALSE(from_stored<KnowledgeEntity>(entity_row())->metadata);
    EXPECT_TRUE(from_stored<KnowledgeEntity>(without(entity_row(), "embedding"))->embedding.empty());
}

TEST(KnowledgeEntityRecord, template_form_names_the_type_and_carries_the_embedding) {
    auto entity = KnowledgeEntity::make("c1", "n", "d", KnowledgeEntityType::TextSnippet, std::nullopt, {0.5f}, "u1");
    auto tmpl = to_template(entity);
    // Templates get the variant's name as text, not a number.
    EXPECT_EQ(tmpl.get_attr("entity_type"), jinja::Value("TextSnippet"));
    EXPECT_EQ(tmpl.get_attr("embedding").as_list().size(), 1u);
    EXPECT_TRUE(tmpl.get_attr("metadata").is_none());
    // This round trip has no metadata, so it also shows that the absent value survives writing and
    // reading.
    auto back = from_stored<KnowledgeEntity>(to_stored(entity));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, entity);
}

// Pins the exact wording, separators included, because this text is what gets embedded: a changed
// label or order would give new entities different input from those embedded earlier.
TEST(KnowledgeEntityRecord, embedding_input_names_the_type) {
    EXPECT_EQ(KnowledgeEntity::embedding_input("Garden plan", "Beds for spring", KnowledgeEntityType::Project),
              "name: Garden plan, description: Beds for spring, type: Project");
    EXPECT_TRUE(KnowledgeEntity::embedding_input("a", "b", KnowledgeEntityType::TextSnippet).ends_with(", type: TextSnippet"));
}

TEST(KnowledgeEntitySearchResultRecord, reads_without_embedding_and_requires_a_score) {
    // Search rows come without the embedding, so the result type must read without it. The score
    // is what sets it apart from a plain entity row, and leaving it out fails the read.
    auto row = with(without(entity_row(), "embedding"), "score", 0.75);
    row.set("highlighted_name", "<b>Garden</b> plan");
    auto read = from_stored<KnowledgeEntitySearchResult>(row);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->highlighted_name, "<b>Garden</b> plan");
    EXPECT_FALSE(read->highlighted_description);
    expect_read_fails<KnowledgeEntitySearchResult>(without(entity_row(), "embedding"), "score");
    // Changes when a field is added to or removed from the search result's template form.
    EXPECT_EQ(to_template(*read).as_map().size(), 12u);
}

// ---- KnowledgeRelationship -----------------------------------------------------------------

Object relationship_row() {
    // The id and both ends are record ids, the form the database gives for a relation; the owner
    // and source live only inside the metadata.
    return Object{{"id", RecordId("relates_to", "r1")},
                  {"in", RecordId("knowledge_entity", "a")},
                  {"out", RecordId("knowledge_entity", "b")},
                  {"metadata", Object{{"user_id", "u1"}, {"source_id", "c1"}, {"relationship_type", "part of"}}}};
}

TEST(KnowledgeRelationshipRecord, reads_record_ids_as_bare_keys) {
    auto read = from_stored<KnowledgeRelationship>(relationship_row());
    ASSERT_TRUE(read) << read.error().message;
    // The table part is dropped: relates_to:r1 reads as "r1", and knowledge_entity:a as "a". The
    // two ends differ, so swapping in and out would be noticed.
    EXPECT_EQ(read->id, "r1");
    EXPECT_EQ(read->in, "a");
    EXPECT_EQ(read->out, "b");
    EXPECT_EQ(read->metadata.relationship_type, "part of");
    expect_read_fails<KnowledgeRelationship>(without(relationship_row(), "metadata"), "metadata");
    // Metadata that is present but incomplete fails as well, and the error names the inner field,
    // not just the metadata.
    expect_read_fails<KnowledgeRelationship>(
        with(relationship_row(), "metadata", Object{{"user_id", "u1"}, {"source_id", "c1"}}), "relationship_type");
}

TEST(KnowledgeRelationshipRecord, make_and_written_form_use_plain_ids) {
    // The apostrophe in the type must come through the template form and the round trip unchanged;
    // no layer here may escape it.
    auto edge = KnowledgeRelationship::make("a", "b", "u1", "c1", "it's part of");
    EXPECT_EQ(edge.id.size(), 36u);
    auto written = to_stored(edge);
    // The ends are written as plain text, while the database returns record ids; the reader
    // accepts both, as the read back below shows.
    EXPECT_EQ(*written.as_object()->find("in"), Value("a"));
    auto tmpl = to_template(edge);
    EXPECT_EQ(tmpl.get_attr("metadata").get_attr("relationship_type"), jinja::Value("it's part of"));
    auto back = from_stored<KnowledgeRelationship>(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, edge);
}

// ---- Highlights ----------------------------------------------------------------------------

TEST(SafeHighlight, escapes_html_and_keeps_only_the_match_marks) {
    struct Case {
        std::string marked;
        const char* safe;
    };
    const std::string o(kMatchOpen), c(kMatchClose);
    // Only the marks become tags; a literal <b> in the text comes out as &lt;b&gt;, so stored
    // content cannot pass for a match. This needs the text escaped separately from the tags,
    // because escaping after the marks were replaced would turn the new <b> into text too.
    // Multi-byte letters such as ü pass through whole.
    const Case cases[] = {
        {o + "hello" + c + " world", "<b>hello</b> world"},
        {"<script>" + o + "x" + c + "</script>", "&lt;script&gt;<b>x</b>&lt;/script&gt;"},
        {"a & \"b\" 'c'", "a &amp; &quot;b&quot; &#x27;c&#x27;"},
        {"<b>not a match</b>", "&lt;b&gt;not a match&lt;/b&gt;"},
        {"résumé " + o + "ü" + c, "résumé <b>ü</b>"},
        {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.marked);
        EXPECT_EQ(safe_highlight(row.marked), row.safe);
    }
    // An absent highlight has to stay absent and not become an empty string, which would look like
    // a highlight with no text.
    std::optional<std::string> absent;
    make_highlight_safe(absent);
    EXPECT_FALSE(absent);
}

}  // namespace
}  // namespace common::storage::types
