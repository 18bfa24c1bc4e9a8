// The chat answer's schema, user turn and request, the JSON context, and the reading of the
// structured answer.

#include "composite_retrieval/answer_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace composite_retrieval::answer_format {
namespace {

namespace types = common::storage::types;

// The comparison is on the dumped text, so key order counts: a schema with the same content but
// `references` first fails.
TEST(Schema, lists_answer_before_references_in_order) {
    EXPECT_EQ(query_response_schema().dump(),
              R"({"type":"object","properties":{"answer":{"type":"string"},"references":{"type":"array","items":{"type":"object","properties":{"reference":{"type":"string"}},"required":["reference"],"additionalProperties":false}}},"required":["answer","references"],"additionalProperties":false})");
}

// With no history the block keeps an indented blank line. The context is dumped on one line, with
// its quote escaped and é left as it is.
TEST(UserMessage, empty_history_and_compact_context) {
    nlohmann::ordered_json context = nlohmann::ordered_json::array();
    context.push_back({{"a", "é\"x"}});
    auto text = create_user_message_with_history(context, {}, "Why?");
    EXPECT_EQ(text,
              "\n        Chat history:\n        ==================\n        \n        \n        Context Information:\n"
              "        ==================\n        [{\"a\":\"é\\\"x\"}]\n\n        User Question:\n"
              "        ==================\n        Why?\n        ");
    // 201 characters belong to the fixed text with its line breaks and indents; the 2 are the `[]`
    // of the empty context.
    EXPECT_EQ(create_user_message_with_history(nlohmann::ordered_json::array(), {}, "").size(), 201u + 2u);
}

TEST(UserMessage, history_lines_by_role) {
    std::vector<types::Message> history(2);
    history[0].role = types::MessageRole::User;
    history[0].content = "hi";
    history[1].role = types::MessageRole::AI;
    history[1].content = "hello";
    auto text = create_user_message_with_history(nlohmann::ordered_json::array(), history, "q");
    // Only the first history line gets the layout's eight-space indent; later ones start at the
    // margin because a bare line break joins them.
    EXPECT_NE(text.find("==================\n        User: hi\nAI: hello\n        \n"), std::string::npos) << text;
}

TEST(ChatRequest, system_prompt_then_user_turn_with_the_strict_schema) {
    types::SystemSettings settings;
    settings.query_model = "m";
    settings.query_system_prompt = "be brief";
    auto request = create_chat_request("turn", settings);
    EXPECT_EQ(request.model, "m");
    // Fatal, since the lines below index both messages.
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, "system");
    EXPECT_EQ(std::get<std::string>(request.messages[0].content), "be brief");
    EXPECT_EQ(request.messages[1].role, "user");
    EXPECT_EQ(std::get<std::string>(request.messages[1].content), "turn");
    ASSERT_TRUE(request.response_format);
    EXPECT_EQ(request.response_format->name, "query_answering_with_uuids");
    EXPECT_EQ(request.response_format->description, "Query answering AI");
    EXPECT_TRUE(request.response_format->strict);
    EXPECT_EQ(request.response_format->schema, query_response_schema());
}

// One input and what reading it gives. With `ok` false the loop moves on after the success check,
// so `answer` and `references` are not compared.
struct ReadCase {
    const char* text;
    bool ok;
    const char* answer;
    std::vector<std::string> references;
};

TEST(ReadAnswer, follows_the_reading_rules) {
    // The rules pinned down here: both keys are required, in either order; unknown keys are
    // skipped along with what they hold, even a nested `answer`; a repeated known key fails at
    // either level, while repeated reference values are kept. An array is read by position but
    // must have both parts. Key names are case-sensitive. Whitespace around the value is accepted;
    // a code fence, trailing text or a trailing comma is not.
    const ReadCase kCases[] = {
        {R"({"answer":"Yes","references":[]})", true, "Yes", {}},
        {R"({"answer":"Yes","references":[],"note":1})", true, "Yes", {}},
        {R"({"answer":"Yes"})", false, "", {}},
        {R"({})", false, "", {}},
        {R"({"references":[{"reference":"a"},{"reference":"b"}],"answer":"x"})", true, "x", {"a", "b"}},
        {R"({"references":[{"reference":"a"},{"reference":"a"}],"other":{"answer":[1,{"answer":2}]},"answer":""})", true, "", {"a", "a"}},
        {R"(["text",[["r"]]])", true, "text", {"r"}},
        {R"(["text"])", false, "", {}},
        {R"({"answer":"a","answer":"b","references":[]})", false, "", {}},
        {R"({"answer":"a","answer":)", false, "", {}},
        {R"({"answer":null,"references":[]})", false, "", {}},
        {R"({"answer":"a","references":["x"]})", false, "", {}},
        {R"({"answer":"a","references":[{}]})", false, "", {}},
        {R"({"answer":"a","references":[{"reference":"x","why":1}]})", true, "a", {"x"}},
        {R"({"answer":"a","references":[{"reference":"x","reference":"y"}]})", false, "", {}},
        {" \n\t{\"answer\":\"a\",\"references\":[]}\r\n ", true, "a", {}},
        {"```json\n{\"answer\":\"a\",\"references\":[]}\n```", false, "", {}},
        {R"({"answer":"a","references":[]} trailing)", false, "", {}},
        {R"({"Answer":"a","answer":"b","references":[]})", true, "b", {}},
        {"", false, "", {}},
        {"\"just text\"", false, "", {}},
        {R"({"answer":"a","references":[],})", false, "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto read = LLMResponseFormat::deserialize(c.text);
        // Fatal, since `read->` below needs a value; the first mismatch thus ends the test and
        // later cases do not run. The error text is shown when a case that should read does not.
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
        if (!c.ok) continue;
        EXPECT_EQ(read->answer, c.answer);
        std::vector<std::string> refs;
        for (const auto& r : read->references) refs.push_back(r.reference);
        EXPECT_EQ(refs, c.references);
    }
}

// Matching is by entity id: the reference with no retrieved entity goes, and the other two keep
// their order.
TEST(ReadAnswer, drops_references_outside_the_retrieved_context) {
    auto read = LLMResponseFormat::deserialize(
        R"({"answer":"a","references":[{"reference":"mine"},{"reference":"someone-elses"},{"reference":"mine2"}]})");
    ASSERT_TRUE(read);
    std::vector<RetrievedEntity> context(2);
    context[0].entity.id = "mine";
    context[1].entity.id = "mine2";
    read->keep_references_to(context);
    ASSERT_EQ(read->references.size(), 2u);
    EXPECT_EQ(read->references[0].reference, "mine");
    EXPECT_EQ(read->references[1].reference, "mine2");
}

// 0.87654 becomes 876.54, then 877 and 0.877. 0.0625 is exact in binary, so 62.5 is a true half
// and goes up, giving 0.063. The chunk's line break must appear as an escape inside the string.
TEST(ContextJson, worked_example_renders_exactly) {
    RetrievedEntity e;
    e.entity.id = "7b1e4c2a-9d3f-4a6b-8e5c-2f1a0b9c8d7e";
    e.entity.name = "Garden irrigation plan";
    e.entity.description = "Drip lines for the vegetable beds";
    e.score = 0.87654f;
    RetrievedChunk c;
    c.chunk.chunk = "Lay the drip line along each bed.\n";
    c.score = 0.0625f;
    e.chunks.push_back(c);
    std::vector<RetrievedEntity> list{e};
    EXPECT_EQ(retrieved_entities_to_json(list).dump(),
              R"([{"KnowledgeEntity":{"id":"7b1e4c2a-9d3f-4a6b-8e5c-2f1a0b9c8d7e","name":"Garden irrigation plan","description":"Drip lines for the vegetable beds","score":0.877,"chunks":[{"score":0.063,"content":"Lay the drip line along each bed.\n"}]}}])");
    EXPECT_EQ(retrieved_entities_to_json({}).dump(), "[]");
}

TEST(ContextJson, rounds_scores_to_three_decimals_in_64_bits) {
    struct Case { float score; const char* text; };
    // 0.5125f and 0.0005f are not the halves they look like: the first lies a little below and
    // gives 0.512, the second a little above and gives 0.001. Whole values keep their `.0` because
    // the number stays floating-point.
    const Case kCases[] = {{1.0f, "1.0"}, {0.0f, "0.0"}, {0.87654f, "0.877"}, {0.0625f, "0.063"}, {0.5125f, "0.512"},
                           {0.0005f, "0.001"}, {0.00049f, "0.0"}, {std::numeric_limits<float>::quiet_NaN(), "null"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        RetrievedChunk chunk;
        chunk.score = c.score;
        // The dumped text is compared rather than the number, since a NaN score has to show up as
        // null.
        EXPECT_EQ(chunk_to_json(chunk)["score"].dump(), c.text);
    }
}

}  // namespace
}  // namespace composite_retrieval::answer_format
