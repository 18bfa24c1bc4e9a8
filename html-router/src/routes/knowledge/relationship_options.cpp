/*
 * Turns a user's entities and retrieval hits into the ordered option list of the relationship
 * selector and its template context. pick_suggestions first reduces the hits to a map of scores by
 * id. relationship_options joins that map with the entities and the ticked ids and puts the result
 * in order through sort_relationship_options. relationship_selector_data then writes the options
 * out in the order it receives them. No state is kept between calls.
 */
#include "routes/knowledge/relationship_options.hpp"

#include <algorithm>
#include <cmath>

#include "common/storage/types/stored_object.hpp"
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace html_router::routes {

using Value = common::utils::template_engine::Value;

namespace {

// Full Unicode lower-casing, compared as UTF-8 bytes.
std::string lowered(const std::string& text) {
    // The root locale keeps the order independent of the server's language: "I" becomes "i" even
    // where a Turkish locale would give a dotless letter.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

// Sorts positions instead of the options, so that each name is lower-cased once and keys[i] keeps
// belonging to options[i] while the comparison runs.
void sort_relationship_options(std::vector<RelationshipOption>& options) {
    std::vector<std::string> keys;
    keys.reserve(options.size());
    std::vector<std::size_t> order(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        order[i] = i;
        keys.push_back(lowered(options[i].entity.name));
    }
    std::ranges::stable_sort(order, [&](std::size_t ia, std::size_t ib) {
        const auto& a = options[ia];
        const auto& b = options[ib];
        // The tests go from strongest to weakest. Suggested options scored 0.9 and 0.6 come first
        // in that order, then the unscored "apple" before "Zebra". Names decide only between
        // unscored options; equal scores keep their incoming order.
        if (a.is_suggested != b.is_suggested) return a.is_suggested;
        if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
        // Both scores are present or both absent here. A NaN would break the strict weak ordering
        // the sort requires, which is why pick_suggestions drops it beforehand.
        if (a.score) return *a.score > *b.score;
        return keys[ia] < keys[ib];
    });
    std::vector<RelationshipOption> sorted;
    sorted.reserve(options.size());
    // Each position occurs once in the order, so no option is moved from twice; the emptied vector
    // is replaced right after.
    for (auto i : order) sorted.push_back(std::move(options[i]));
    options = std::move(sorted);
}

std::unordered_map<std::string, float> pick_suggestions(
    const std::vector<composite_retrieval::RetrievedEntity>& found,
    const std::unordered_map<std::string, common::storage::types::KnowledgeEntity>& known) {
    std::unordered_map<std::string, float> suggested;
    for (const auto& result : found) {
        // The limit counts distinct ids. A repeated id replaces its earlier score without using up
        // another place.
        if (suggested.size() >= kMaxSuggestions) break;
        // NaN needs its own test because comparing it with the minimum yields false and would let
        // it through. A score of exactly 0.5 is kept.
        if (std::isnan(result.score) || result.score < kMinSuggestionScore) continue;
        // An id outside the known entities would get no option later, yet would still be counted
        // in the suggestion count.
        if (!known.contains(result.entity.id)) continue;
        suggested.insert_or_assign(result.entity.id, result.score);
    }
    return suggested;
}

// Takes the map by value so that a caller can hand over its entities and have them moved into the
// options.
std::vector<RelationshipOption> relationship_options(
    std::unordered_map<std::string, common::storage::types::KnowledgeEntity> known,
    const std::unordered_set<std::string>& ticked, const std::unordered_map<std::string, float>& suggested) {
    std::vector<RelationshipOption> options;
    options.reserve(known.size());
    for (auto& [id, entity] : known) {
        // The lookups below use the map's key, which stays intact after the entity has been moved
        // out.
        RelationshipOption option{std::move(entity)};
        if (auto hit = suggested.find(id); hit != suggested.end()) option.score = hit->second;
        // Derived from the score, so the two fields cannot disagree.
        option.is_suggested = option.score.has_value();
        // A suggestion is ticked even if the form did not send it: with ticked {a} and suggested
        // {b}, both a and b end up selected and only b is marked as suggested.
        option.is_selected = option.is_suggested || ticked.contains(id);
        options.push_back(std::move(option));
    }
    sort_relationship_options(options);
    return options;
}

Value relationship_selector_data(const std::vector<RelationshipOption>& options, const std::string& relationship_type,
                                 std::size_t suggestion_count) {
    platform::jinja::List list;
    list.reserve(options.size());
    for (const auto& option : options) {
        platform::jinja::Map item;
        item.insert("entity", common::storage::types::to_template(option.entity));
        item.insert("is_selected", Value(option.is_selected));
        item.insert("is_suggested", Value(option.is_suggested));
        // An unscored option gets none rather than 0, so a template can tell it from a real score.
        item.insert("score", option.score ? Value(static_cast<double>(*option.score)) : Value::none());
        list.push_back(Value(std::move(item)));
    }
    platform::jinja::Map context;
    context.insert("relationship_options", Value(std::move(list)));
    context.insert("relationship_type", Value(relationship_type));
    context.insert("suggestion_count", Value(static_cast<std::int64_t>(suggestion_count)));
    return Value(std::move(context));
}

}  // namespace html_router::routes
