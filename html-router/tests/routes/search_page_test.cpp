// The search page: full-text hits over the user's contents and entities, printed safely.

#include <gtest/gtest.h>

#include "routes/page_data.hpp"

namespace html_router::testing {
namespace {

// Sends search requests with alice's cookie and judges the returned HTML by marker strings. The
// fixture signs alice in and stores bob as a second user before each test, so a test adds just the
// contents and entities it needs. Hits are counted by their data-result-type attribute, while the
// bare text search-result stands for a hit of either kind.
class SearchPage : public PageData {
protected:
    void SetUp() override {
        PageData::SetUp();
        cookie = signed_in_cookie("alice");
        store_user("bob");
    }
    std::string cookie;
};

TEST_F(SearchPage, a_missing_or_blank_query_searches_nothing_and_shows_the_prompt) {
    store_content("alice", "zebra crossing", "Work");
    // %20%20%20 decodes to three spaces, so the last target has a query that is present but blank.
    // The stored zebra content makes sure there is something that could be found.
    for (const char* target : {"/search", "/search?query=", "/search?query=%20%20%20"}) {
        auto page = get(cookie, target);
        EXPECT_EQ(page.status, 200u) << target;
        EXPECT_TRUE(contains(page.body, "Enter a term above to search your knowledge base.")) << target;
        EXPECT_FALSE(contains(page.body, "search-result")) << target;
    }
}

TEST_F(SearchPage, finds_a_content_and_an_entity_with_escaped_highlights) {
    store_content("alice", "<script>alert(1)</script> zebra crossing", "Zebra notes");
    store_entity("alice", "Zebra", KnowledgeEntityType::Idea);
    // The query decodes to "zebra" with a space on each side, and the value check at the end
    // expects it back in the field trimmed.
    auto page = get(cookie, "/search?query=%20zebra%20");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(count_of(page.body, "data-result-type=\"text_content\""), 1u);
    EXPECT_EQ(count_of(page.body, "data-result-type=\"knowledge_entity\""), 1u);
    EXPECT_TRUE(contains(page.body, "<b>"));
    EXPECT_FALSE(contains(page.body, "<script>alert"));
    EXPECT_TRUE(contains(page.body, "&lt;script&gt;"));
    EXPECT_TRUE(contains(page.body, "value=\"zebra\""));
}

TEST_F(SearchPage, a_query_matching_nothing_names_it_escaped) {
    auto page = get(cookie, "/search?query=%3Cnothing%3E");
    EXPECT_TRUE(contains(page.body, "No results for “&lt;nothing&gt;”."));
}

TEST_F(SearchPage, another_users_material_is_never_found) {
    store_content("bob", "zebra secret", "Private");
    store_entity("bob", "Zebra secret");
    auto page = get(cookie, "/search?query=zebra");
    EXPECT_FALSE(contains(page.body, "search-result"));
    EXPECT_TRUE(contains(page.body, "No results for"));
}

TEST_F(SearchPage, the_source_link_is_emitted_only_for_web_addresses) {
    // Both contents match zebra, so the count of 2 shows that a javascript: address costs its hit
    // the link but not its place in the results.
    store_content("alice", "zebra one", "Web", 0, UrlInfo{"https://example.com/z", "Zebra page", ""});
    store_content("alice", "zebra two", "Web", 1, UrlInfo{"javascript:alert(2)", "Zebra trap", ""});
    auto page = get(cookie, "/search?query=zebra");
    EXPECT_EQ(count_of(page.body, "data-result-type=\"text_content\""), 2u);
    EXPECT_TRUE(contains(page.body, "href=\"https:&#x2f;&#x2f;example.com&#x2f;z\" target=\"_blank\" rel=\"noopener noreferrer\""));
    EXPECT_FALSE(contains(page.body, "href=\"javascript:"));
}

}  // namespace
}  // namespace html_router::testing
