// Which retrieved entities a new entity's relationship selector suggests and ticks, and the
// order it offers every entity in: what retrieval found is passed in, so each rule shows alone.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "routes/knowledge/relationship_options.hpp"

namespace html_router::routes {
namespace {

using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeEntityType;
using composite_retrieval::RetrievedEntity;

// The id from make is replaced by a chosen one, so maps and expected orders can name entities
// directly.
KnowledgeEntity entity(const std::string& id, const std::string& name) {
    auto made = KnowledgeEntity::make("source", name, "d", KnowledgeEntityType::Idea, std::nullopt, {}, "alice");
    made.id = id;
    return made;
}

RetrievedEntity found(const std::string& id, float score) { return RetrievedEntity{entity(id, id), {}, score}; }

// Keys and entity ids agree, and the names sort like the ids unless a test changes them.
std::unordered_map<std::string, KnowledgeEntity> known(std::initializer_list<std::string> ids) {
    std::unordered_map<std::string, KnowledgeEntity> out;
    for (const auto& id : ids) out.emplace(id, entity(id, "name of " + id));
    return out;
}

// "other-users" has the best score but is not among the known ids, so no score can bring it in.
// NaN needs its own case because each ordered comparison with it is false: a plain "below 0.5"
// test would let it through.
TEST(RelationshipSuggestions, take_known_entities_scored_half_or_more_in_retrieval_order_up_to_ten) {
    std::vector<RetrievedEntity> results = {
        found("low", 0.49f), found("half", 0.5f), found("nan", std::numeric_limits<float>::quiet_NaN()),
        found("other-users", 0.99f), found("high", 0.9f),
    };
    // Scores fall from 0.8 to 0.69, all above the half, so only the limit can leave any of these
    // out.
    for (int i = 0; i < 12; ++i) results.push_back(found("more-" + std::to_string(i), 0.8f - 0.01f * i));
    auto ids = known({"low", "half", "nan", "high"});
    for (int i = 0; i < 12; ++i) ids.emplace("more-" + std::to_string(i), entity("more-" + std::to_string(i), "m"));

    const auto suggested = pick_suggestions(results, ids);
    EXPECT_EQ(suggested.size(), kMaxSuggestions);
    // Being here also proves that the limit follows retrieval order: ranked by score, "high" and
    // nine of the "more" entities would fill the ten places and push "half" out.
    EXPECT_EQ(suggested.at("half"), 0.5f);
    EXPECT_EQ(suggested.at("high"), 0.9f);
    for (const char* left_out : {"low", "nan", "other-users"}) EXPECT_FALSE(suggested.contains(left_out)) << left_out;
    // The first ten that qualify: eight of the twelve more after "half" and "high".
    for (int i = 0; i < 12; ++i) EXPECT_EQ(suggested.contains("more-" + std::to_string(i)), i < 8) << i;
}

TEST(RelationshipSuggestions, suggested_entities_come_first_by_score_and_are_ticked_with_the_sent_ticks) {
    auto ids = known({"a", "b", "c", "d", "e"});
    // Names that tell letter case apart: by bytes "Zebra" sorts before "apple", ignoring case it
    // sorts after.
    ids.at("d").name = "Zebra";
    ids.at("e").name = "apple";
    const std::unordered_map<std::string, float> suggested = {{"a", 0.6f}, {"b", 0.95f}, {"c", 0.7f}};
    // "d" is ticked by the caller but not suggested, and "e" is neither.
    const auto options = relationship_options(ids, {"d"}, suggested);
    std::vector<std::string> order;
    for (const auto& option : options) order.push_back(option.entity.id);
    // First the suggestions by falling score, 0.95, 0.7, 0.6, then the rest by name without regard
    // to case. The tick on "d" does not lift it above "e".
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "e", "d"}));
    for (const auto& option : options) {
        SCOPED_TRACE(option.entity.id);
        EXPECT_EQ(option.is_suggested, suggested.contains(option.entity.id));
        // "a", "b" and "c" are ticked because they are suggested, "d" because its tick was sent.
        EXPECT_EQ(option.is_selected, option.entity.id != "e");
        EXPECT_EQ(option.score.has_value(), option.is_suggested);
    }
}

}  // namespace
}  // namespace html_router::routes
