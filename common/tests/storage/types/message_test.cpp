// Messages over values alone: their text forms, the history text, and their read rules.

#include <gtest/gtest.h>

#include <regex>

#include "common/storage/types/message.hpp"

namespace common::storage::types {
namespace {

using surreal::Array;
using surreal::Object;
using surreal::RecordId;
using surreal::Value;

// Fixes the conversation and leaves out references, since the text forms are made from role and
// content alone.
Message message(MessageRole role, std::string content) {
    return Message::make("c1", role, std::move(content), std::nullopt);
}

TEST(MessageText, history_joins_text_forms_with_single_line_feeds) {
    struct Case {
        const char* name;
        std::vector<Message> messages;
        const char* text;
    };
    // A message reads as its role, a colon, a blank and the content, and a line feed stands
    // between messages but not after the last. Content is not trimmed: two leading blanks after
    // "System: " make three in a row. A line break inside content looks the same as one between
    // messages.
    const Case cases[] = {
        {"empty list", {}, ""},
        {"one user message", {message(MessageRole::User, "hello")}, "User: hello"},
        {"question then answer",
         {message(MessageRole::User, "What is X?"), message(MessageRole::AI, "X is Y.")},
         "User: What is X?\nAI: X is Y."},
        {"content keeps its line breaks", {message(MessageRole::User, "a\nb"), message(MessageRole::AI, "c")},
         "User: a\nb\nAI: c"},
        {"empty content leaves role, colon and blank", {message(MessageRole::AI, "")}, "AI: "},
        {"system messages by their name", {message(MessageRole::System, "  kept as is  ")},
         "System:   kept as is  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_history(c.messages), c.text);
    }
}

TEST(MessageText, role_text_is_its_variant_name) {
    EXPECT_EQ(to_string(MessageRole::User), "User");
    EXPECT_EQ(to_string(MessageRole::AI), "AI");
    EXPECT_EQ(to_string(MessageRole::System), "System");
    // The overload for a whole message gives the same form that the history joins, so the two have
    // to change together.
    EXPECT_EQ(to_string(message(MessageRole::AI, "hi")), "AI: hi");
}

TEST(MessageMake, gives_a_fresh_uuid_and_one_time_for_both_stamps) {
    auto a = Message::make("c1", MessageRole::AI, "answer", std::vector<std::string>{"e1", "e2"});
    auto b = Message::make("c1", MessageRole::AI, "answer", std::nullopt);
    // The pattern wants lower-case hex in groups of 8, 4, 4, 4 and 12. The fixed 4 is the version
    // of a random UUID and [89ab] its variant. regex_match covers the whole id, so extra
    // characters fail.
    EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.created_at, a.updated_at);
    EXPECT_EQ(a.conversation_id, "c1");
    EXPECT_EQ(a.references, (std::vector<std::string>{"e1", "e2"}));
    // No references given stays an absent value and does not turn into an empty list.
    EXPECT_FALSE(b.references);
}

// Holds the fields a read insists on. The two time stamps and the references are left out, and the
// row must still read.
Object message_row() {
    return Object{{"id", RecordId("message", "m1")}, {"conversation_id", "c1"}, {"role", "AI"}, {"content", "hi"}};
}

// Builds a new row and keeps the order of the remaining fields. A key that is not there gives an
// equal copy, so a misspelled key would remove nothing.
Object without(const Object& row, std::string_view key) {
    Object out;
    for (const auto& [k, v] : row)
        if (k != key) out.append(k, v);
    return out;
}

TEST(MessageRead, follows_the_read_rules) {
    struct Case {
        const char* name;
        Value row;
        const char* failure;  // null when the read succeeds
    };
    // Starts from a fresh row on every call, so an edit made for one case cannot leak into the
    // next.
    auto with = [](std::string key, Value value) {
        auto row = message_row();
        row.set(std::move(key), std::move(value));
        return row;
    };
    // Roles are matched by exact name, so "ai" fails where "AI" reads. For references, NONE counts
    // as absent, but a list holding a number is refused and the error names the field.
    const Case cases[] = {
        {"a whole row", message_row(), nullptr},
        {"role in lower case fails", with("role", "ai"), "unknown variant `ai`"},
        {"role System reads", with("role", "System"), nullptr},
        {"missing conversation_id is named", without(message_row(), "conversation_id"),
         "missing field `conversation_id`"},
        {"missing role is named", without(message_row(), "role"), "missing field `role`"},
        {"missing content is named", without(message_row(), "content"), "missing field `content`"},
        {"references NONE reads as absent", with("references", Value::none()), nullptr},
        {"references of texts", with("references", Array{"e1", "e2"}), nullptr},
        {"references holding no texts fail", with("references", Array{1}), "field `references`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = from_stored<Message>(c.row);
        if (!c.failure) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->id, "m1");
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
        }
    }
}

TEST(MessageForms, written_and_template_forms_keep_names_in_order) {
    auto m = Message::make("c1", MessageRole::AI, "answer", std::nullopt);
    auto written = to_stored(m);
    std::vector<std::string> keys;
    // Collecting the keys in the order they are written makes the comparison cover order as well
    // as names.
    for (const auto& [k, v] : *written.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "conversation_id", "role", "content",
                                              "references"}));
    // Absent references are written as a key with NONE, the same value the read cases accept as
    // absent, which is what lets the round trip below succeed.
    EXPECT_TRUE(written["references"].is_none());
    EXPECT_EQ(*written["role"].as_text(), "AI");

    auto shown = to_template(m);
    // Templates get the role as plain text, so they can compare it with a name such as "AI".
    EXPECT_EQ(shown.get_attr("role"), jinja::Value("AI"));
    EXPECT_TRUE(shown.get_attr("references").is_none());
    auto cited = to_template(Message::make("c1", MessageRole::AI, "a", std::vector<std::string>{"e1"}));
    EXPECT_EQ(cited.get_attr("references").as_list().size(), 1u);
    auto read_back = from_stored<Message>(written);
    ASSERT_TRUE(read_back) << read_back.error().message;
    // The message is read back from the very value checked above, and comparing it whole also
    // covers the time stamps, which message_row leaves out.
    EXPECT_EQ(*read_back, m);
}

}  // namespace
}  // namespace common::storage::types
