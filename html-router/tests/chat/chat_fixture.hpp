/*
 * Lets a test write conversations, messages and entities straight into the app's database, call
 * the chat routes over HTTP and compare the answer with what was stored. The user id given to a
 * store helper and the cookie sent with the request must belong to the same user, or the routes
 * treat the row as someone else's. A response-stream body goes through events_of to become a list
 * of events, and names_of reduces that list to the order of the names.
 */
#pragma once
// The web app with the fake model service behind its model client, two signed-in users, and
// readers for the answer stream's events.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "testing/fake_model_service.hpp"
#include "web_app.hpp"

namespace html_router::testing {

using common::storage::types::Conversation;
using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeEntityType;
using common::storage::types::Message;
using common::storage::types::MessageRole;
using common::storage::types::TextChunk;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace fake_routes = ::testing::fake_routes;

// An event with data lines but no event line keeps an empty name.
struct SseEvent {
    std::string name;
    std::string data;
};

// The events of a whole event-stream body, comments left out.
inline std::vector<SseEvent> events_of(const std::string& body) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    while (start < body.size()) {
        // A blank line ends an event. A last block without one runs to the end of the body, so a
        // stream that was cut off still yields its last event.
        auto end = body.find("\n\n", start);
        if (end == std::string::npos) end = body.size();
        SseEvent event;
        // Turns true on an event or data line, so a block that holds just comment lines is dropped
        // instead of becoming an empty event.
        bool any = false;
        bool first_data = true;
        std::size_t line_start = start;
        while (line_start < end) {
            // In an unterminated last block find can return npos, and min brings that back to the
            // end of the body.
            auto line_end = std::min(body.find('\n', line_start), end);
            std::string line = body.substr(line_start, line_end - line_start);
            // The comma operator keeps both assignments under the if.
            if (line.starts_with("event: ")) event.name = line.substr(7), any = true;
            if (line.starts_with("data: ")) {
                // Lines "data: a" and "data: b" join to "a\nb". A flag is used rather than a test
                // for empty data, so an empty first line still counts and "data: " before "data:
                // b" gives "\nb".
                if (!first_data) event.data += '\n';
                event.data += line.substr(6);
                first_data = false;
                any = true;
            }
            line_start = line_end + 1;
        }
        if (any) events.push_back(std::move(event));
        start = end + 2;
    }
    return events;
}

inline std::vector<std::string> names_of(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

class ChatApp : public WebApp {
protected:
    FakeModelService fake;

    // The fake is a member, so it is built with the fixture and its address is known before SetUp
    // runs.
    std::string model_service_url() const override { return fake.base_url(); }

    void SetUp() override {
        WebApp::SetUp();
        ann = signed_in_cookie("ann");
        bob = signed_in_cookie("bob");
    }

    // These hold Cookie header values, not user ids. The store helpers take the plain ids "ann"
    // and "bob".
    std::string ann;
    std::string bob;

    Conversation store_conversation(const std::string& user_id, const std::string& title = "Trip") {
        auto conversation = Conversation::make(user_id, title);
        auto stored = run(db().store_item(conversation));
        // The streamed error is evaluated on failure alone, so error() is not called on a
        // successful result.
        EXPECT_TRUE(stored) << stored.error().debug();
        return conversation;
    }

    // Leaving references out stores no list at all, which differs from an empty list. User
    // questions have none, while an answer may carry an empty one.
    Message store_message(const Conversation& conversation, MessageRole role, const std::string& content,
                          std::optional<std::vector<std::string>> references = std::nullopt) {
        auto message = Message::make(conversation.id, role, content, std::move(references));
        auto stored = run(db().store_item(message));
        EXPECT_TRUE(stored) << stored.error().debug();
        return message;
    }

    // An entity with a chunk, both embedded the way the fake embeds the question, so retrieval finds it.
    KnowledgeEntity store_entity(const std::string& user_id, const std::string& name, const std::string& question) {
        auto vector = ::testing::fake_embedding(question, FakeModelService::kDefaultDimensions);
        // Entity and chunk share this source id, which ties them together: the name "X" gives
        // "source-X".
        auto source = "source-" + name;
        auto entity = KnowledgeEntity::make(source, name, "About " + name, KnowledgeEntityType::Idea, std::nullopt,
                                            vector, user_id);
        auto stored = run(db().store_item(entity));
        EXPECT_TRUE(stored) << stored.error().debug();
        auto chunk = TextChunk::make(source, question + " " + name, vector, user_id);
        auto stored_chunk = run(db().store_item(chunk));
        EXPECT_TRUE(stored_chunk) << stored_chunk.error().debug();
        return entity;
    }

    std::vector<Message> messages_of(const Conversation& conversation) {
        auto complete = run(Conversation::get_complete_conversation(conversation.id, conversation.user_id, db()));
        EXPECT_TRUE(complete) << complete.error().debug();
        // A failed read is recorded as a test failure and then looks like an empty conversation,
        // so the caller can go on without touching a missing value.
        return complete ? complete->messages : std::vector<Message>{};
    }

    Reply stream(const std::string& message_id, const std::string& cookie) {
        // The this-> is needed because the new local already hides the member function of the same
        // name in its own initializer.
        auto client = this->client();
        return client.get("/chat/response-stream?message_id=" + message_id, {{"Cookie", cookie}});
    }

    // The model's structured answer, streamed in pieces of a few characters.
    static ScriptedAnswer streamed_answer(const std::string& json) {
        std::vector<std::string> deltas;
        // Pieces are 5 bytes, so 12 bytes arrive as 5, 5 and 2. The cuts ignore JSON tokens and
        // multi-byte characters, which makes the reader of the stream join pieces before it can
        // parse them.
        for (std::size_t i = 0; i < json.size(); i += 5) deltas.push_back(json.substr(i, 5));
        return ScriptedAnswer::chat_stream(std::move(deltas));
    }
};

}  // namespace html_router::testing
