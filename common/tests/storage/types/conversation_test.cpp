// Conversations and their messages on the real engine: loading behind the owner check,
// renaming, deleting with the messages, and the user's list.

#include <gtest/gtest.h>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/user.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using std::chrono::seconds;

// Each test starts on its own migrated database, builds records through the helpers and then calls
// the operations under test. The helpers assert inside themselves, so a failed store marks the
// test as failed but does not stop it.
class ConversationStorage : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    template <class T>
    void store(const T& record) {
        auto stored = run(db().store_item(record));
        ASSERT_TRUE(stored) << stored.error().debug();
        // The call can succeed and still carry no record, so both levels are checked.
        ASSERT_TRUE(*stored);
    }

    Conversation conversation_of(const std::string& user, const std::string& title) {
        auto c = Conversation::make(user, title);
        store(c);
        return c;
    }

    // Messages get their timestamps from make, so the order of calls in a test sets the order in
    // which they should load.
    Message message_in(const Conversation& c, MessageRole role, std::string content) {
        auto m = Message::make(c.id, role, std::move(content), std::nullopt);
        store(m);
        return m;
    }

    // Writes a message without going through Message, which makes it possible to store a role that
    // the type itself cannot hold. The timestamps are added here, so the caller's object must not
    // contain them.
    void write_raw(std::string id, surreal::Object content) {
        surreal::Object params;
        params.append("id", std::move(id));
        content.append("created_at", surreal::Datetime::now());
        content.append("updated_at", surreal::Datetime::now());
        params.append("content", std::move(content));
        auto answer = run(db().query("CREATE type::thing('message', $id) CONTENT $content", std::move(params)));
        auto ok = expect_ok(answer, 0);
        ASSERT_TRUE(ok) << ok.error().display();
    }

    // Selects by conversation id alone, with no owner check and no need for the conversation to
    // exist, so it also finds messages left behind after a deletion.
    std::size_t messages_of(const std::string& conversation_id) {
        surreal::Object params;
        params.append("id", conversation_id);
        auto rows = take_all<Message>(run(db().query("SELECT * FROM message WHERE conversation_id = $id", std::move(params))), 0);
        EXPECT_TRUE(rows) << rows.error().debug();
        return rows ? rows->size() : 0;
    }
};

TEST_F(ConversationStorage, round_trips_both_records) {
    auto c = conversation_of("u1", "First chat");
    auto loaded = run(db().get_item<Conversation>(c.id));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, c);

    // A missing list of references and an empty one are different values and must stay so in the
    // database. The third list is deliberately unsorted, to show that its order is kept.
    auto none = Message::make(c.id, MessageRole::User, "q", std::nullopt);
    auto empty = Message::make(c.id, MessageRole::AI, "a", std::vector<std::string>{});
    auto cited = Message::make(c.id, MessageRole::AI, "a", std::vector<std::string>{"e2", "e1"});
    for (const auto* m : {&none, &empty, &cited}) {
        store(*m);
        auto back = run(db().get_item<Message>(m->id));
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, *m);
    }
}

TEST_F(ConversationStorage, loads_the_owners_conversation_with_messages_oldest_first) {
    auto c = conversation_of("u1", "chat");
    auto other = conversation_of("u1", "other");
    auto q = message_in(c, MessageRole::User, "question");
    // Stored between two messages of the first conversation, so a load that ignored the
    // conversation id would pick it up in the middle.
    message_in(other, MessageRole::User, "elsewhere");
    auto a = message_in(c, MessageRole::AI, "answer");
    auto s = message_in(c, MessageRole::System, "note");

    auto complete = run(Conversation::get_complete_conversation(c.id, "u1", db()));
    ASSERT_TRUE(complete) << complete.error().debug();
    EXPECT_EQ(complete->conversation, c);
    EXPECT_EQ(complete->messages, (std::vector<Message>{q, a, s}));
    // One line per message, with the role's name before the text and no line break at the end.
    EXPECT_EQ(format_history(complete->messages), "User: question\nAI: answer\nSystem: note");
}

// Having no messages is a valid state: the load succeeds with an empty list and is not reported as
// not found.
TEST_F(ConversationStorage, a_conversation_without_messages_loads_with_none) {
    auto c = conversation_of("u1", "quiet");
    auto complete = run(Conversation::get_complete_conversation(c.id, "u1", db()));
    ASSERT_TRUE(complete) << complete.error().debug();
    EXPECT_TRUE(complete->messages.empty());
}

TEST_F(ConversationStorage, refusals_name_not_found_before_the_owner) {
    auto c = conversation_of("u1", "mine");
    message_in(c, MessageRole::User, "secret");
    struct Case {
        const char* name;
        std::string id;
        std::string user;
        AppError::Kind kind;
        const char* load;
        const char* rename;
        const char* remove;
    };
    // Whether the conversation exists is checked before who owns it, so a missing id gives
    // NotFound for either user and Auth is left for a conversation that is really there. The kind
    // is the same for all three operations, but the wording of the Auth message differs by
    // operation.
    const Case cases[] = {
        {"another user's", c.id, "u2", AppError::Kind::Auth, "You don't have access to this conversation",
         "Unauthorized to update this conversation", "Unauthorized to delete this conversation"},
        {"no such id", "missing", "u1", AppError::Kind::NotFound, "Conversation not found", "Conversation not found",
         "Conversation not found"},
        {"no such id, another user", "missing", "u2", AppError::Kind::NotFound, "Conversation not found",
         "Conversation not found", "Conversation not found"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto load = run(Conversation::get_complete_conversation(row.id, row.user, db()));
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error().kind(), row.kind);
        EXPECT_EQ(*load.error().message(), row.load);

        auto rename = run(Conversation::patch_title(row.id, row.user, "taken", db()));
        ASSERT_FALSE(rename);
        EXPECT_EQ(rename.error().kind(), row.kind);
        EXPECT_EQ(*rename.error().message(), row.rename);

        auto remove = run(Conversation::delete_with_messages(row.id, row.user, db()));
        ASSERT_FALSE(remove);
        EXPECT_EQ(remove.error().kind(), row.kind);
        EXPECT_EQ(*remove.error().message(), row.remove);
    }
    // The refused rename and deletion ran against a real record, so comparing it whole shows that
    // the owner check comes before any write.
    auto kept = run(db().get_item<Conversation>(c.id));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, c) << "title and updated_at untouched";
    EXPECT_EQ(messages_of(c.id), 1u);
}

TEST_F(ConversationStorage, a_message_that_does_not_read_fails_the_whole_load) {
    auto c = conversation_of("u1", "chat");
    message_in(c, MessageRole::User, "fine");
    // The stored role is "ai" but the variant is AI, and reading is case-sensitive. The valid
    // message beside it shows that the load fails as a whole and does not return only the messages
    // it could read.
    write_raw("bad", surreal::Object{{"conversation_id", c.id}, {"role", "ai"}, {"content", "lower case"}});
    auto load = run(Conversation::get_complete_conversation(c.id, "u1", db()));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().kind(), AppError::Kind::Database);
    EXPECT_NE(load.error().display().find("unknown variant `ai`"), std::string::npos) << load.error().display();
}

TEST_F(ConversationStorage, rename_stores_the_title_as_given_and_moves_updated_at) {
    auto c = conversation_of("u1", "old");
    // The title is neither checked nor trimmed: an empty one is accepted and the outer spaces
    // stay.
    for (const char* title : {"", "  spaced  ", "new"}) {
        SCOPED_TRACE(title);
        auto before = run(db().get_item<Conversation>(c.id));
        ASSERT_TRUE(before && *before);
        ASSERT_TRUE(run(Conversation::patch_title(c.id, "u1", title, db())));
        auto after = run(db().get_item<Conversation>(c.id));
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->title, title);
        EXPECT_EQ((*after)->created_at, c.created_at);
        // Compared with the value from just before this rename, not with the original, so each
        // pass must move the time forward again; created_at stays at its first value throughout.
        EXPECT_GT((*after)->updated_at, (*before)->updated_at);
        EXPECT_EQ((*after)->user_id, "u1");
    }
}

TEST_F(ConversationStorage, deleting_a_conversation_deletes_its_messages_only) {
    auto gone = conversation_of("u1", "gone");
    auto kept = conversation_of("u1", "kept");
    message_in(gone, MessageRole::User, "q");
    message_in(gone, MessageRole::AI, "a");
    message_in(kept, MessageRole::User, "stays");

    ASSERT_TRUE(run(Conversation::delete_with_messages(gone.id, "u1", db())));
    // A deleted record is a successful lookup that finds nothing, so the call and its content are
    // checked separately.
    auto loaded = run(db().get_item<Conversation>(gone.id));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(messages_of(gone.id), 0u);
    EXPECT_EQ(messages_of(kept.id), 1u);
    auto listed = run(User::get_user_conversations("u1", db()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<Conversation>{kept}));
}

TEST_F(ConversationStorage, lists_the_users_conversations_newest_first) {
    // A user without conversations gets an empty list and no error.
    auto empty = run(User::get_user_conversations("u1", db()));
    ASSERT_TRUE(empty) << empty.error().debug();
    EXPECT_TRUE(empty->empty());

    // The times are set a minute apart on either side of the middle one, so the order does not
    // depend on how fast the test runs. The records are stored as older, newest, middle, which is
    // neither the expected order nor its reverse, so returning them in insertion order would fail.
    auto older = Conversation::make("u1", "older");
    older.created_at -= seconds(60);
    auto newest = Conversation::make("u1", "newest");
    newest.created_at += seconds(60);
    auto middle = Conversation::make("u1", "middle");
    store(older);
    store(newest);
    store(middle);
    conversation_of("u2", "not mine");

    auto listed = run(User::get_user_conversations("u1", db()));
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(*listed, (std::vector<Conversation>{newest, middle, older}));
}

}  // namespace
}  // namespace common::storage::types
