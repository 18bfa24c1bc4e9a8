/*
 * Checks text previews, list pagination and the reading of knowledge forms. Larger sets of cases
 * sit in tables looped under SCOPED_TRACE, which names the failing row. Form bodies pass through
 * http::decode_form before a reader sees them, so percent and plus decoding are exercised together
 * with the readers' own trimming. Each reader gives either a value or an error text, and the tests
 * assert which one came back before they look inside it.
 */
#include <gtest/gtest.h>

#include "html_router/routes/knowledge/forms.hpp"
#include "html_router/utils/pagination.hpp"
#include "html_router/utils/text_content_preview.hpp"

namespace html_router::utils {
namespace {

// Counts pieces, not bytes: repeat("é", 60) is 60 characters in 120 bytes, which lets a case tell
// a character limit from a byte limit.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(Preview, keeps_the_first_fifty_characters_of_longer_texts) {
    // A preview of nullopt means the text needed no cut: 50 characters give nullopt, 51 give the
    // first 50. The accent case has 49 + 1 + 1 = 51 code points, so only the accent is lost.
    struct Case { std::string text; std::optional<std::string> preview; };
    const Case cases[] = {
        {repeat("a", 50), std::nullopt},
        {repeat("a", 51), repeat("a", 50)},
        {repeat("é", 60), repeat("é", 50)},  // 100 bytes
        // A combining accent counts on its own, so the cut may fall between letter and accent.
        {repeat("a", 49) + "e\xCC\x81", repeat("a", 49) + "e"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate_to_preview(c.text), c.preview);
    }
}

// The truncating helpers work on this local type through its text and context; category is filled
// past the limit so that a cut there would show.
struct Content {
    std::string text;
    std::optional<std::string> context;
    std::string category;
};

TEST(Preview, shortens_text_and_context_but_nothing_else) {
    auto out = truncate_text_content(Content{repeat("t", 70), repeat("c", 70), repeat("k", 70)});
    EXPECT_EQ(out.text, repeat("t", 50));
    EXPECT_EQ(out.context, repeat("c", 50));
    EXPECT_EQ(out.category, repeat("k", 70));
    auto none = truncate_text_contents(std::vector<Content>{{"short", std::nullopt, "x"}});
    // Must be an ASSERT, as the lines below index element 0.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].text, "short");
    // An absent context stays absent and does not turn into an empty string.
    EXPECT_FALSE(none[0].context);
}

TEST(Pagination, pages_of_twelve_within_the_list) {
    // start and end are 1-based and inclusive: 13 items on page 2 give (2 - 1) x 12 + 1 = 13 for
    // both. A missing page or page 0 means the first page, and a page past the end falls back to
    // the last, so page 99 of 25 items is page 3. An empty list has 0 total pages yet still
    // reports current page 1.
    struct Case {
        std::size_t items; std::optional<std::uint64_t> page;
        std::uint64_t current, total_pages, start, end; std::optional<std::uint64_t> previous, next;
        std::size_t shown;
    };
    const Case cases[] = {
        {0, 5, 1, 0, 0, 0, std::nullopt, std::nullopt, 0},
        {12, std::nullopt, 1, 1, 1, 12, std::nullopt, std::nullopt, 12},
        {13, 2, 2, 2, 13, 13, 1, std::nullopt, 1},
        {25, 0, 1, 3, 1, 12, std::nullopt, 2, 12},
        {25, 99, 3, 3, 25, 25, 2, std::nullopt, 1},
        {24, 2, 2, 2, 13, 24, 1, std::nullopt, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " items, page " + (c.page ? std::to_string(*c.page) : "none"));
        std::vector<int> items(c.items);
        // Each value equals its 1-based position, so the first item shown can be compared directly
        // with start_index.
        for (std::size_t i = 0; i < c.items; ++i) items[i] = static_cast<int>(i + 1);
        auto [page, p] = paginate_items(items, c.page, kItemsPerPage);
        EXPECT_EQ(p.current_page, c.current);
        EXPECT_EQ(p.total_pages, c.total_pages);
        EXPECT_EQ(p.start_index, c.start);
        EXPECT_EQ(p.end_index, c.end);
        EXPECT_EQ(p.previous_page, c.previous);
        EXPECT_EQ(p.next_page, c.next);
        // The flags and the optional page numbers state the same fact twice and must agree.
        EXPECT_EQ(p.has_previous, c.previous.has_value());
        EXPECT_EQ(p.has_next, c.next.has_value());
        ASSERT_EQ(page.size(), c.shown);
        // The empty list shows nothing, and front() on an empty vector is undefined.
        if (c.shown) EXPECT_EQ(page.front(), static_cast<int>(c.start));
    }
}

TEST(Pagination, reaches_templates_with_every_key_and_absent_pages_as_none) {
    // 13 items at twelve a page end on page 2, so this one value has a previous page and no next
    // page.
    auto value = paginate(13, 2, kItemsPerPage).to_template();
    const char* keys[] = {"current_page", "per_page",  "total_items", "total_pages", "has_previous",
                          "has_next",     "previous_page", "next_page", "start_index", "end_index"};
    std::size_t i = 0;
    // Compares position by position, so the order of the keys is checked as well as their names.
    for (const auto& [key, item] : value.as_map()) EXPECT_EQ(key, keys[i++]);
    // Without this count, a map that lacks its last keys would pass the loop.
    EXPECT_EQ(i, std::size(keys));
    EXPECT_TRUE(value.get_attr("next_page").is_none());
    EXPECT_EQ(value.get_attr("previous_page").as_int(), 1);
}

}  // namespace
}  // namespace html_router::utils

namespace html_router::routes {
namespace {

std::vector<http::FormPair> pairs(std::string_view body) { return http::decode_form(body); }

TEST(KnowledgeForms, create_entity_collects_relationship_ids_and_refuses_unknown_keys) {
    // Both spellings of the key feed one list in the order sent. "+b+" decodes to " b " and is
    // trimmed, and the blank last value is dropped.
    auto read = CreateKnowledgeEntityParams::from_form_pairs(
        pairs("name=n&entity_type=Idea&relationship_ids=a&relationship_ids%5B%5D=+b+&relationship_ids="));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->relationship_ids, (std::vector<std::string>{"a", "b"}));
    // The two optional inputs differ when absent: description becomes an empty string,
    // relationship_type stays unset.
    EXPECT_EQ(read->description, "");
    EXPECT_FALSE(read->relationship_type);

    struct Case { const char* body; const char* message; };
    // Messages are compared whole, so the order of the names in the "expected one of" list matters
    // too.
    const Case refusals[] = {
        {"entity_type=Idea", "missing field `name`"},
        {"name=n", "missing field `entity_type`"},
        {"name=a&name=b&entity_type=Idea", "duplicate field `name`"},
        {"name=n&entity_type=Idea&x=1",
         "unknown field `x`, expected one of `name`, `entity_type`, `description`, `relationship_type`, "
         "`relationship_ids`, `relationship_ids[]`"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body);
        auto refused = CreateKnowledgeEntityParams::from_form_pairs(pairs(c.body));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.message);
    }
}

TEST(KnowledgeForms, suggestions_trim_blank_fields_to_none_and_drop_entity_type) {
    // entity_type is a key this reader accepts without keeping it; it must not be refused as
    // unknown.
    auto empty = RelationshipSuggestionParams::from_form_pairs(pairs("entity_type=Idea"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->name || empty->description || empty->relationship_type);
    EXPECT_TRUE(empty->relationship_ids.empty());

    // A repeated key is a duplicate only when both values have text. A blank before "x" does not
    // count, and a blank after "a" clears the description without an error.
    auto blank_then_named = RelationshipSuggestionParams::from_form_pairs(pairs("name=+&name=+x+&description=a&description=+"));
    ASSERT_TRUE(blank_then_named) << blank_then_named.error();
    EXPECT_EQ(blank_then_named->name, "x");
    EXPECT_FALSE(blank_then_named->description);

    auto twice = RelationshipSuggestionParams::from_form_pairs(pairs("name=a&name=b"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `name`");
    // This reader lists its fields in another order than the create reader, with entity_type
    // fourth.
    auto unknown = RelationshipSuggestionParams::from_form_pairs(pairs("colour=red"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "unknown field `colour`, expected one of `name`, `description`, `relationship_type`, `entity_type`, "
              "`relationship_ids`, `relationship_ids[]`");
}

TEST(KnowledgeForms, both_readers_trim_unicode_white_space) {
    // A no-break space and an ideographic space, as pasted from a page or typed on a CJK keyboard.
    auto created = CreateKnowledgeEntityParams::from_form_pairs(
        pairs("name=n&entity_type=Idea&relationship_ids=%C2%A0a%E3%80%80&relationship_ids=%C2%A0"
              "&relationship_type=%E2%80%83"));
    ASSERT_TRUE(created) << created.error();
    // The second id is a lone no-break space, which trims to nothing and is dropped like an ASCII
    // blank.
    EXPECT_EQ(created->relationship_ids, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(created->relationship_type);

    // The first name is only a no-break space, so the second is no duplicate. The description is
    // U+2028, a line separator, which also counts as white space.
    auto suggested = RelationshipSuggestionParams::from_form_pairs(
        pairs("name=%C2%A0&name=%E3%80%80x%C2%A0&description=%E2%80%A8&relationship_type=%C2%A0knows%C2%A0"
              "&relationship_ids%5B%5D=%E3%80%80b"));
    ASSERT_TRUE(suggested) << suggested.error();
    EXPECT_EQ(suggested->name, "x");
    EXPECT_FALSE(suggested->description);
    EXPECT_EQ(suggested->relationship_type, "knows");
    EXPECT_EQ(suggested->relationship_ids, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace html_router::routes
