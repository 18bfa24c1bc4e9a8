// Suggested relationships for an entity being written: the hybrid retrieval over its name and
// description picks the user's entities that match well and ticks them.

#include <unordered_map>
#include <unordered_set>

#include "composite_retrieval/reranking/pool.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "routes/knowledge/handlers.hpp"
#include "routes/knowledge/relationship_options.hpp"

namespace html_router::routes {

// Loads the user's entities, retrieves matches for the typed text and renders the selector with
// the earlier ticks preserved. Nothing is stored here.
asio::awaitable<PageResult> suggest_knowledge_relationships(WebState state, RequireUser user,
                                                            http::Form<RelationshipSuggestionParams> form) {
    const auto& db = state->db();
    auto entities = co_await common::storage::types::User::get_knowledge_entities(user->id, db);
    if (!entities) co_return std::move(entities.error());
    std::unordered_map<std::string, common::storage::types::KnowledgeEntity> by_id;
    for (auto& entity : *entities) {
        // The id is copied first because the same statement below moves the entity, and its id
        // with it, into the map.
        auto id = entity.id;
        by_id.insert_or_assign(std::move(id), std::move(entity));
    }
    std::unordered_set<std::string> ticked(form->relationship_ids.begin(), form->relationship_ids.end());

    std::string query;
    if (form->name) query = *form->name;
    // The space is added only after a non-empty name: "Rust" and "a language" give "Rust a
    // language", while a description alone starts without a space.
    if (form->description) query += (query.empty() ? "" : " ") + *form->description;

    std::unordered_map<std::string, float> suggested;
    // Without any text there is nothing to search for; the selector then shows the entities with
    // only the sent ticks.
    if (!query.empty()) {
        std::optional<composite_retrieval::reranking::RerankerLease> lease;
        // Without a pool the lease stays empty and retrieval is called without one. A lease that
        // was obtained is handed over to the retrieval.
        if (state->reranker_pool) lease = co_await state->reranker_pool->checkout();
        auto found = co_await composite_retrieval::retrieve_entities(db, *state->openai_client, query, user->id,
                                                                     std::move(lease));
        // A failed retrieval leaves the map empty, so the form still gets its selector, with a
        // suggestion count of 0. A failure to load the entities, in contrast, ends the request
        // above.
        if (found) suggested = pick_suggestions(*found, by_id);
    }

    // Moves the entities away, so it must follow pick_suggestions, which still looks ids up in
    // them.
    auto options = relationship_options(std::move(by_id), ticked, suggested);
    // The default replaces only an absent field; an empty one that was sent stays empty.
    auto relationship_type = form->relationship_type.value_or(std::string(kDefaultRelationshipType));
    co_return TemplateResponse::new_template("knowledge/relationship_selector.html",
                                             relationship_selector_data(options, relationship_type, suggested.size()));
}

}  // namespace html_router::routes
