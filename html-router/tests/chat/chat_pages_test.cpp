// The chat pages, posting, chat from an answer, the sidebar and the reference tooltip, on the real
// engine; another user's ids are refused on every chat route.

#include <gtest/gtest.h>

#include <regex>

#include "chat_fixture.hpp"
#include "common/storage/types/user.hpp"
#include "platform/log/testing.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;
using common::storage::types::User;

const std::string kFormType = "application/x-www-form-urlencoded";

class ChatPages : public ChatApp {
protected:
    // A form that is set but empty still sends the form content type. An unset form sends neither
    // the type nor a body, and htmx adds the header that marks the request as coming from htmx.
    Reply send(verb method, const std::string& target, const std::string& cookie, std::optional<std::string> form = {},
               bool htmx = false) {
        auto client = this->client();
        std::vector<Header> headers{{"Cookie", cookie}};
        if (form) headers.push_back({"Content-Type", kFormType});
        if (htmx) headers.push_back({"HX-Request", "true"});
        return client.send(method, target, std::move(headers), form.value_or(""));
    }
    // The one conversation of ann's that the reply opened, pushed as the page's address.
    Conversation opened_conversation(const Reply& reply, const std::string& title) {
        EXPECT_EQ(reply.status, 200u);
        auto listed = conversations_of("ann");
        // Holds while ann owns exactly one conversation, so this helper must run before the test
        // opens a second one.
        EXPECT_EQ(listed.size(), 1u);
        // EXPECT_EQ does not stop the function, so the empty list is caught here before listed[0]
        // is read.
        if (listed.empty()) return {};
        EXPECT_EQ(listed[0].title, title);
        EXPECT_EQ(reply.header("HX-Push"), "/chat/" + listed[0].id);
        return listed[0];
    }
    // Reads through the same user query for every check, so the order of the list is the order
    // that query gives.
    std::vector<Conversation> conversations_of(const std::string& user_id) {
        auto list = run(User::get_user_conversations(user_id, db()));
        EXPECT_TRUE(list) << list.error().debug();
        return list ? *list : std::vector<Conversation>{};
    }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The title carries markup on purpose: finding it escaped shows both that the sidebar lists the
// stored conversation and that titles are not written out as HTML.
TEST_F(ChatPages, the_chat_page_shows_no_conversation_and_posts_to_chat) {
    store_conversation("ann", "Listed <one>");
    auto page = send(verb::get, "/chat", ann);
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "<title>Velka - Chat</title>"));
    EXPECT_TRUE(contains(page.body, "/assets/htmx-ext-sse.js"));
    EXPECT_TRUE(contains(page.body, "hx-post=\"/chat\""));
    EXPECT_TRUE(contains(page.body, "Listed &lt;one&gt;"));  // the sidebar
    EXPECT_TRUE(contains(page.body, "id=\"chat_container\""));
}

// Stores one question and two answers, one citing an entity and one with an empty reference list,
// to show that the toggle depends on the list having entries and not just on the message being an
// answer.
TEST_F(ChatPages, a_conversation_shows_its_messages_in_order_with_references_of_answers) {
    auto conversation = store_conversation("ann");
    store_message(conversation, MessageRole::User, "What <b>now</b>?");
    auto answer = store_message(conversation, MessageRole::AI, "Plant", std::vector<std::string>{"entity-1"});
    auto bare = store_message(conversation, MessageRole::AI, "Nothing cited", std::vector<std::string>{});
    auto page = send(verb::get, "/chat/" + conversation.id, ann);
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(contains(page.body, "hx-post=\"/chat/" + conversation.id + "\""));
    // The template engine escapes the slash as well as the angle brackets, so "</b>" has to be
    // searched for as "&lt;&#x2f;b&gt;".
    auto question_at = page.body.find("What &lt;b&gt;now&lt;&#x2f;b&gt;?");
    auto answer_at = page.body.find("id=\"" + answer.id + "\"");
    // Both positions must be found before they are compared. A missing answer would be npos, the
    // largest value, and the less-than check would then pass.
    ASSERT_NE(question_at, std::string::npos) << page.body;
    ASSERT_NE(answer_at, std::string::npos);
    EXPECT_LT(question_at, answer_at);
    EXPECT_TRUE(contains(page.body, "references-toggle-" + answer.id));
    EXPECT_TRUE(contains(page.body, "data-reference=\"entity-1\""));
    EXPECT_FALSE(contains(page.body, "references-toggle-" + bare.id));
}

TEST_F(ChatPages, posting_a_first_question_opens_a_conversation_and_its_answer_stream) {
    // The form decodes to "Hello <there>": the plus becomes a space and %3C and %3E become the
    // angle brackets.
    auto reply = send(verb::post, "/chat", ann, "content=Hello+%3Cthere%3E", true);
    auto opened = opened_conversation(reply, "New chat");
    auto messages = messages_of(opened);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "Hello <there>");
    EXPECT_EQ(messages[0].role, MessageRole::User);
    // A question is stored without a reference list, not with an empty one.
    EXPECT_FALSE(messages[0].references.has_value());
    // The slashes in the attribute may be escaped or plain, since a browser reads both as the same
    // address.
    EXPECT_TRUE(contains(reply.body, "sse-connect=\"&#x2f;chat&#x2f;response-stream?message_id=" + messages[0].id) ||
                contains(reply.body, "sse-connect=\"/chat/response-stream?message_id=" + messages[0].id))
        << reply.body;
    EXPECT_TRUE(contains(reply.body, "Hello &lt;there&gt;"));
    // The first question also swaps a part of the page outside the target, and the form in the
    // reply now posts to the new conversation. A post to an existing conversation has no such
    // swap.
    EXPECT_TRUE(contains(reply.body, "hx-swap-oob=\"true\""));
    EXPECT_TRUE(contains(reply.body, "hx-post=\"/chat/" + opened.id + "\""));

    // The same question again opens a second conversation.
    send(verb::post, "/chat", ann, "content=Hello+%3Cthere%3E", true);
    // Posting to /chat opens a conversation each time, even for text that was already asked.
    EXPECT_EQ(conversations_of("ann").size(), 2u);
}

TEST_F(ChatPages, posting_to_a_conversation_adds_the_question_and_leaves_the_conversation_unchanged) {
    auto conversation = store_conversation("ann");
    // An empty question is accepted and stored as an empty string rather than refused.
    auto reply = send(verb::post, "/chat/" + conversation.id, ann, "content=", true);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("HX-Push"), "/chat/" + conversation.id);
    auto messages = messages_of(conversation);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "");
    EXPECT_TRUE(contains(reply.body, "message_id=" + messages[0].id));
    EXPECT_FALSE(contains(reply.body, "hx-swap-oob"));
    auto listed = conversations_of("ann");
    ASSERT_EQ(listed.size(), 1u);
    // Compares the listed record with the one first stored, rather than just its id, so a post
    // that altered the title would fail here.
    EXPECT_EQ(listed[0], conversation);
}

TEST_F(ChatPages, a_chat_from_an_answer_holds_the_question_and_the_cited_answer) {
    // The references field is one form value holding a JSON array: %5B%22e1%22%2C%22e2%22%5D
    // decodes to ["e1","e2"].
    auto reply = send(verb::post, "/initialized-chat", ann,
                      "user_query=Why%3F&llm_response=Because&references=%5B%22e1%22%2C%22e2%22%5D");
    auto opened = opened_conversation(reply, "Test");
    auto messages = messages_of(opened);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Why?");
    EXPECT_EQ(messages[0].role, MessageRole::User);
    EXPECT_EQ(messages[1].content, "Because");
    // The stored references are optional. Comparing them directly with a vector fails both when
    // the list is absent and when its order differs.
    EXPECT_EQ(messages[1].references, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(contains(reply.body, "data-reference=\"e2\""));
    EXPECT_TRUE(contains(reply.body, "id=\"conversation-" + opened.id + "\""));

    // The value decodes to [], a valid empty list, so the request succeeds and the answer simply
    // gets no toggle.
    auto plain = send(verb::post, "/initialized-chat", ann, "user_query=a&llm_response=b&references=%5B%5D");
    EXPECT_EQ(plain.status, 200u);
    EXPECT_FALSE(contains(plain.body, "references-toggle-"));
    // A bare e1 is not JSON, so the form is refused while it is being read. The count of 2 below
    // is the cited chat and the plain one, which shows that the refused request stored nothing.
    auto refused = send(verb::post, "/initialized-chat", ann, "user_query=a&llm_response=b&references=e1");
    EXPECT_EQ(refused.status, 422u);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize form body: references: ")) << refused.body;
    EXPECT_EQ(conversations_of("ann").size(), 2u);
}

// Walks the sidebar through its whole life on the same two conversations, so each step relies on
// the state the one before it left.
TEST_F(ChatPages, the_sidebar_reloads_edits_renames_and_deletes_in_place) {
    auto older = store_conversation("ann", "Older");
    auto newer = store_conversation("ann", "Newer");
    store_message(older, MessageRole::User, "kept?");

    auto reload = send(verb::get, "/chat/sidebar", ann, {}, true);
    EXPECT_EQ(reload.status, 200u);
    EXPECT_TRUE(reload.body.starts_with("<div class=\"drawer-side\">") || contains(reload.body, "class=\"drawer-side\""));
    // The conversation stored last comes first in the sidebar.
    EXPECT_LT(reload.body.find("conversation-" + newer.id), reload.body.find("conversation-" + older.id));
    // The title input appears when a conversation is being edited, so a plain reload must not
    // contain one.
    EXPECT_FALSE(contains(reload.body, "name=\"title\""));

    auto editing = send(verb::get, "/chat/" + older.id + "/title", ann, {}, true);
    EXPECT_EQ(editing.status, 200u);
    EXPECT_TRUE(contains(editing.body, "hx-patch=\"/chat/" + older.id + "/title\""));
    EXPECT_TRUE(contains(editing.body, "value=\"Older\""));

    // An empty title is accepted. The rename moves updated_at forward and leaves created_at alone,
    // and since the conversation stays second, the order cannot follow updated_at.
    auto renamed = send(verb::patch, "/chat/" + older.id + "/title", ann, "title=", true);
    EXPECT_EQ(renamed.status, 200u);
    auto listed = conversations_of("ann");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].id, older.id);  // a rename keeps the place
    EXPECT_EQ(listed[1].title, "");
    EXPECT_GT(listed[1].updated_at, older.updated_at);
    EXPECT_EQ(listed[1].created_at, older.created_at);

    auto deleted = send(verb::delete_, "/chat/" + older.id, ann, {}, true);
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_FALSE(contains(deleted.body, "conversation-" + older.id));
    EXPECT_TRUE(contains(deleted.body, "conversation-" + newer.id));
    // The reply to a delete is the new sidebar itself, so the browser is not sent to another page.
    EXPECT_FALSE(deleted.has_header("HX-Redirect"));
    ASSERT_EQ(conversations_of("ann").size(), 1u);
    // Its messages went with it.
    auto left = run(db().select_all<Message>());
    // The one message in this test belonged to the deleted conversation, so an empty table means
    // that the delete removed it too.
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

TEST_F(ChatPages, the_tooltip_shows_name_description_and_short_date_of_the_users_entity) {
    // The name has markup in it, and store_entity builds the description from the name, so one
    // entity checks the escaping of both fields.
    auto entity = store_entity("ann", "Garden <plan>", "tomato");
    auto reply = send(verb::get, "/chat/reference/" + entity.id, ann);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(contains(reply.body, "Garden &lt;plan&gt;"));
    EXPECT_TRUE(contains(reply.body, "About Garden &lt;plan&gt;"));
    // The date is shown to the minute, in the form 2024-05-01 09:30, with no seconds or zone. The
    // pattern leaves the attributes of the div open.
    EXPECT_TRUE(std::regex_search(reply.body, std::regex(R"(<div[^>]*>\d{4}-\d{2}-\d{2} \d{2}:\d{2}</div>)"))) << reply.body;
    // The stored entity carries its vector, which must not reach the page.
    EXPECT_FALSE(contains(reply.body, "embedding"));
}

// Another user's id is refused on every chat route, as the page or as its toast, and the answer
// holds nothing of theirs; the answer stream refuses it like a failed read.
TEST_F(ChatPages, another_users_ids_are_refused_on_every_chat_route) {
    // The title, the message and the entity name each contain "Bob" or "bob's", so the two
    // searches in the loop would find any of them in a reply.
    auto theirs = store_conversation("bob", "Bob's secret");
    auto their_message = store_message(theirs, MessageRole::User, "bob's question");
    auto their_entity = store_entity("bob", "Bobs entity", "tomato");
    // One route with its method and form. An unset form sends no body.
    struct Case {
        verb method;
        std::string path;
        std::optional<std::string> form;
    };
    const Case cases[] = {
        {verb::get, "/chat/" + theirs.id, {}},
        {verb::post, "/chat/" + theirs.id, "content=hi"},
        {verb::delete_, "/chat/" + theirs.id, {}},
        {verb::get, "/chat/" + theirs.id + "/title", {}},
        {verb::patch, "/chat/" + theirs.id + "/title", "title=mine"},
        {verb::get, "/chat/reference/" + their_entity.id, {}},
    };
    // The whole header value is compared, so the order of the JSON keys matters as well as the
    // text.
    const std::string toast =
        R"({"toast":{"title":"Unauthorized","description":"You need to be logged in to access this page.","type":"error"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case goes out twice, first as a browser and then as htmx. This works for the delete
        // and the rename too, because the first refusal leaves the row in place for the second.
        auto page = send(c.method, c.path, ann, c.form);
        EXPECT_EQ(page.status, 401u);
        EXPECT_TRUE(contains(page.body, "You need to be logged in to access this page."));
        auto htmx = send(c.method, c.path, ann, c.form, true);
        // An htmx request gets no content to swap in. The message travels in the HX-Trigger header
        // instead.
        EXPECT_EQ(htmx.status, 204u);
        EXPECT_EQ(htmx.header("HX-Trigger"), toast);
        for (const auto* body : {&page.body, &htmx.body}) {
            EXPECT_FALSE(contains(*body, "Bob"));
            EXPECT_FALSE(contains(*body, "bob's"));
        }
    }
    // Created after the loop, so the single event counted below comes from the stream request and
    // not from the earlier refusals.
    platform::log::testing::CaptureSink logs("error");
    auto stream = send(verb::get, "/chat/response-stream?message_id=" + their_message.id, ann);
    EXPECT_TRUE(contains(stream.body, "event: error\ndata: Failed to retrieve message: database error\n\n"))
        << stream.body;
    // The stream has already named the failure in general terms. The content of the message must
    // not appear with it.
    EXPECT_FALSE(contains(stream.body, "bob's"));
    EXPECT_EQ(logs.events().size(), 1u);

    // Nothing of the other user's changed.
    auto listed = conversations_of("bob");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], theirs);
    EXPECT_EQ(messages_of(theirs).size(), 1u);
    EXPECT_TRUE(conversations_of("ann").empty());
    // The refusal comes before the model is asked, so no question of another user is sent to the
    // model service.
    EXPECT_TRUE(fake.requests_to(fake_routes::kChat).empty());
}

// An empty id names no message: the stream says so, and no log line above DEBUG is written.
TEST_F(ChatPages, an_empty_message_id_is_a_missing_message_and_logs_nothing) {
    platform::log::testing::CaptureSink logs("info");
    auto stream = send(verb::get, "/chat/response-stream?message_id=", ann);
    EXPECT_EQ(stream.status, 200u);
    EXPECT_TRUE(contains(stream.body, "event: error\ndata: Message not found: the specified message does not exist\n\n"))
        << stream.body;
    // The front event is read just when the check fails, and then the list has at least one entry,
    // so the empty list is not dereferenced.
    EXPECT_TRUE(logs.events().empty()) << logs.events().front().line;
}

TEST_F(ChatPages, a_missing_conversation_answers_404_and_the_title_editor_401) {
    // Has the shape of a real id but belongs to no stored row, so the answers show how each route
    // treats a failed lookup.
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(send(verb::get, "/chat/" + missing, ann).status, 404u);
    EXPECT_EQ(send(verb::post, "/chat/" + missing, ann, "content=x").status, 404u);
    EXPECT_EQ(send(verb::delete_, "/chat/" + missing, ann).status, 404u);
    EXPECT_EQ(send(verb::patch, "/chat/" + missing + "/title", ann, "title=x").status, 404u);
    // The title editor answers a missing conversation the way it answers one of another user,
    // unlike the other routes here.
    EXPECT_EQ(send(verb::get, "/chat/" + missing + "/title", ann).status, 401u);
    EXPECT_EQ(send(verb::get, "/chat/reference/" + missing, ann).status, 404u);
    auto toast = send(verb::post, "/chat/" + missing, ann, "content=x", true);
    EXPECT_EQ(toast.status, 204u);
    EXPECT_TRUE(contains(toast.header("HX-Trigger"), "Page Not Found"));
    // The two posts above name a conversation that does not exist. An empty table shows that
    // neither left a message behind.
    auto stored = run(db().select_all<Message>());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
}

}  // namespace
}  // namespace html_router::testing
