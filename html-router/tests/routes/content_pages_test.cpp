// The content pages: listing, reading, editing and deleting a user's stored texts.

#include <gtest/gtest.h>

#include "common/storage/types/text_chunk.hpp"
#include "routes/page_data.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Tests act as alice through her session cookie, while bob exists only as the owner of content she
// must not reach. They compare the returned markup with what the database holds afterwards.
class ContentPages : public PageData {
protected:
    void SetUp() override {
        // The base set-up runs first, since the sign-in and the stored user below build on it.
        PageData::SetUp();
        cookie = signed_in_cookie("alice");
        store_user("bob");
    }
    std::string cookie;
};

TEST_F(ContentPages, a_user_without_contents_sees_the_empty_list_without_paging) {
    auto page = get(cookie, "/content");
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "<title>Velka - Content</title>"));
    EXPECT_TRUE(contains(page.body, "No content found."));
    // "Showing " starts the paging line, so its absence means no paging is drawn.
    EXPECT_FALSE(contains(page.body, "Showing "));
}

TEST_F(ContentPages, pages_hold_twelve_newest_first_and_the_last_page_the_rest) {
    // The last argument is an age: number 0 is the newest and number 12 the oldest, so 12 alone
    // falls on the second page.
    for (int i = 0; i < 13; ++i) store_content("alice", "text number " + std::to_string(i), "Work", i * 10);
    auto first = get(cookie, "/content");
    EXPECT_EQ(count_of(first.body, "id=\"content-card-"), 12u);
    EXPECT_TRUE(contains(first.body, "Showing 1-12 of 13 items"));
    EXPECT_TRUE(contains(first.body, "hx-get=\"/content?page=2\""));
    EXPECT_FALSE(contains(first.body, "text number 12"));
    // Thirteen items at twelve a page make two pages, and a number past the end, such as 99, is
    // brought back to page 2.
    for (const char* target : {"/content?page=2", "/content?page=99"}) {
        SCOPED_TRACE(target);
        auto last = get(cookie, target);
        EXPECT_EQ(count_of(last.body, "id=\"content-card-"), 1u);
        EXPECT_TRUE(contains(last.body, "Showing 13-13 of 13 items"));
        EXPECT_TRUE(contains(last.body, "text number 12"));
    }
    // Zero is raised to the first page, but a value that is no number is refused.
    EXPECT_TRUE(contains(get(cookie, "/content?page=0").body, "Showing 1-12 of 13 items"));
    EXPECT_EQ(get(cookie, "/content?page=x").status, 400u);
}

TEST_F(ContentPages, a_category_filter_is_trimmed_and_carried_form_encoded_to_the_next_page) {
    for (int i = 0; i < 13; ++i) store_content("alice", "note " + std::to_string(i), "Work & play", i);
    store_content("alice", "elsewhere", "Home");
    // Decodes to "Work & play" with blanks around it; trimmed, it matches the thirteen notes, of
    // which twelve fit the page.
    auto page = get(cookie, "/content?category=%20%20Work%20%26%20play%20");
    EXPECT_EQ(count_of(page.body, "id=\"content-card-"), 12u);
    EXPECT_FALSE(contains(page.body, "elsewhere"));
    // Two encodings meet here: in the category value a blank becomes '+' and '&' becomes %26,
    // while the '&' between the parameters is escaped as &amp; for HTML.
    EXPECT_TRUE(contains(page.body, "/content?page=2&amp;category=Work+%26+play"));
    // The raw value with its blanks matches no option, so none is selected.
    EXPECT_FALSE(contains(page.body, "selected>Work &amp; play"));
    // A category of blanks trims to nothing and then filters nothing, so the "Home" text shows up
    // again.
    auto blank = get(cookie, "/content?category=%20");
    EXPECT_TRUE(contains(blank.body, "elsewhere"));
}

// Only HX-Request without HX-Boosted yields the bare block. Boosted navigation replaces the whole
// body and so needs the full page, as does a plain request.
TEST_F(ContentPages, an_htmx_request_gets_the_main_block_and_boosted_navigation_the_whole_page) {
    struct Case { std::vector<Header> headers; bool whole; };
    const Case cases[] = {
        {{{"HX-Request", "true"}}, false},
        {{{"HX-Request", "true"}, {"HX-Boosted", "true"}}, true},
        {{{"HX-Boosted", "true"}}, true},
        {{}, true},
    };
    for (const auto& c : cases) {
        auto page = get(cookie, "/content", c.headers);
        EXPECT_EQ(page.status, 200u);
        EXPECT_TRUE(contains(page.body, "id=\"main_section\""));
        EXPECT_EQ(contains(page.body, "<html"), c.whole);
    }
}

TEST_F(ContentPages, recent_content_shows_the_five_newest_shortened) {
    // Seven texts of sixty equal letters, 'a' (newest) to 'g' (oldest). The five newest are 'a' to
    // 'e', so 'f' is the first one left out.
    for (int i = 0; i < 7; ++i) store_content("alice", std::string(60, 'a' + i), "Work", i);
    auto section = get(cookie, "/content/recent");
    EXPECT_EQ(section.status, 200u);
    EXPECT_TRUE(contains(section.body, "id=\"latest_content_section\""));
    EXPECT_EQ(count_of(section.body, "id=\"content-card-"), 5u);
    // The tag brackets on both sides pin the cut at exactly fifty characters, with no ellipsis
    // added.
    EXPECT_TRUE(contains(section.body, ">" + std::string(50, 'a') + "<"));
    EXPECT_FALSE(contains(section.body, std::string(51, 'a')));
    // Fifty and not sixty, so that even a shortened 'f' card would be noticed.
    EXPECT_FALSE(contains(section.body, std::string(50, 'f')));
}

TEST_F(ContentPages, source_links_are_only_web_addresses_and_open_without_referrer) {
    store_content("alice", "safe", "Web", 0, UrlInfo{"https://example.com/a", "Safe page", ""});
    store_content("alice", "unsafe", "Web", 1, UrlInfo{"javascript:alert(1)", "Unsafe page", ""});
    auto page = get(cookie, "/content");
    // The template escapes each '/' as &#x2f;, so the expected link has to be spelled that way.
    EXPECT_TRUE(contains(page.body, "href=\"https:&#x2f;&#x2f;example.com&#x2f;a\" target=\"_blank\" rel=\"noopener noreferrer\""));
    // The address must appear neither as a link target nor as visible text.
    EXPECT_FALSE(contains(page.body, "javascript:alert"));
}

TEST_F(ContentPages, reading_and_editing_modals_show_the_whole_text_of_the_users_own_content) {
    // Eighty characters are more than the fifty the recent cards show, so a shortened text would
    // fail here.
    auto own = store_content("alice", std::string(80, 'x'), "Work");
    for (auto target : {"/content/" + own.id + "/read", "/content/" + own.id}) {
        auto modal = get(cookie, target);
        EXPECT_EQ(modal.status, 200u) << target;
        EXPECT_TRUE(contains(modal.body, std::string(80, 'x'))) << target;
    }
}

TEST_F(ContentPages, another_users_content_is_refused_on_every_route_and_stays_unchanged) {
    // Content that exists but belongs to someone else answers 401, while an unknown id answers
    // 404.
    auto foreign = store_content("bob", "bob's text", "Private");
    const std::string path = "/content/" + foreign.id;
    for (const std::string& target : {path + "/read", path}) {
        auto refused = get(cookie, target);
        EXPECT_EQ(refused.status, 401u) << target;
        EXPECT_FALSE(contains(refused.body, "bob's text")) << target;
    }
    for (const std::string& target : {std::string("/content/no-such-id/read"), std::string("/content/no-such-id")})
        EXPECT_EQ(get(cookie, target).status, 404u) << target;
    EXPECT_EQ(send(cookie, verb::patch, path, "context=c&category=k&text=stolen").status, 401u);
    EXPECT_EQ(send(cookie, verb::delete_, path).status, 401u);
    // Read straight from the database, because alice can't see the text through the router.
    auto kept = run(db().get_item<TextContent>(foreign.id));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->text, "bob's text");
}

TEST_F(ContentPages, saving_stores_the_fields_as_sent_and_answers_the_fragment_of_the_calling_page) {
    auto own = store_content("alice", "old text", "Work");
    // '+' decodes to a blank, so the category arrives as " Blank ". Unlike the list filter, saving
    // doesn't trim it.
    auto saved = send(cookie, verb::patch, "/content/" + own.id, "context=&category=+Blank+&text=new+text",
                      {{"HX-Request", "true"}, {"HX-Target", "main_section"}});
    EXPECT_EQ(saved.status, 200u);
    EXPECT_TRUE(contains(saved.body, "id=\"main_section\""));
    EXPECT_FALSE(contains(saved.body, "<html"));
    auto stored = run(db().get_item<TextContent>(own.id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->text, "new text");
    EXPECT_EQ((*stored)->category, " Blank ");
    // An empty field is stored as an empty string, not as a missing context.
    EXPECT_EQ((*stored)->context, std::optional<std::string>(""));
    // own is the copy taken before the save, so it still holds the old times.
    EXPECT_GT((*stored)->updated_at, own.updated_at);
    EXPECT_EQ((*stored)->created_at, own.created_at);

    // The same save from the dashboard: HX-Target names the element to be swapped, and this one
    // selects the recent-content section.
    auto dashboard = send(cookie, verb::patch, "/content/" + own.id, "context=c&category=k&text=t",
                          {{"HX-Request", "true"}, {"HX-Target", "latest_content_section"}});
    EXPECT_TRUE(contains(dashboard.body, "id=\"latest_content_section\""));
    EXPECT_FALSE(contains(dashboard.body, "id=\"main_section\""));
    // The target is compared case-sensitively; a name that doesn't match falls back to the main
    // block.
    auto other_case = send(cookie, verb::patch, "/content/" + own.id, "context=c&category=k&text=t",
                           {{"HX-Target", "Latest_Content_Section"}});
    EXPECT_TRUE(contains(other_case.body, "id=\"main_section\""));
}

TEST_F(ContentPages, deleting_a_content_removes_what_was_derived_from_it_and_answers_the_first_page) {
    std::vector<TextContent> contents;
    for (int i = 0; i < 14; ++i) contents.push_back(store_content("alice", "item " + std::to_string(i), "Work", i));
    // The oldest of fourteen, so it sits on page 2 while the answer is page 1. The reference stays
    // valid because the vector no longer grows.
    const auto& gone = contents[13];
    auto derived = store_entity("alice", "Derived", KnowledgeEntityType::Idea, gone.id);
    // This entity comes from a content that stays, so it has to survive, even though its edge
    // leads to the derived entity that goes.
    auto other = store_entity("alice", "Other", KnowledgeEntityType::Idea, contents[0].id);
    store_edge("alice", other, derived, "points at the deleted");
    auto chunk = common::storage::types::TextChunk::make(gone.id, "a chunk", ::testing::fake_embedding("c", 1536),
                                                         "alice");
    ASSERT_TRUE(run(db().store_item(chunk)));

    auto list = send(cookie, verb::delete_, "/content/" + gone.id, "", {{"HX-Request", "true"}});
    EXPECT_EQ(list.status, 200u);
    // Only the card list comes back, not the main block around it.
    EXPECT_TRUE(contains(list.body, "id=\"text_content_cards\""));
    EXPECT_FALSE(contains(list.body, "id=\"main_section\""));
    EXPECT_EQ(count_of(list.body, "id=\"content-card-"), 12u);
    // Fourteen less the deleted one leaves thirteen, so the count is taken after the removal.
    EXPECT_TRUE(contains(list.body, "Showing 1-12 of 13 items"));
    EXPECT_FALSE(run(db().get_item<TextContent>(gone.id)).value());
    EXPECT_FALSE(entity(derived.id));
    EXPECT_TRUE(entity(other.id));
    // The edge starts at the surviving entity and still goes, since its other end was removed.
    EXPECT_TRUE(edges_of("alice").empty());
    EXPECT_FALSE(run(db().get_item<common::storage::types::TextChunk>(chunk.id)).value());
    // A repeated delete finds nothing and is reported as such.
    EXPECT_EQ(send(cookie, verb::delete_, "/content/" + gone.id).status, 404u);
}

TEST_F(ContentPages, deleting_the_last_content_answers_the_empty_list) {
    auto only = store_content("alice", "only one", "Work");
    auto list = send(cookie, verb::delete_, "/content/" + only.id);
    // An empty list is still a normal answer, with no page range to work out from zero items.
    EXPECT_EQ(list.status, 200u);
    EXPECT_TRUE(contains(list.body, "No content found."));
    EXPECT_FALSE(contains(list.body, "Showing "));
}

}  // namespace
}  // namespace html_router::testing
