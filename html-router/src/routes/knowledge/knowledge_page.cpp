// The knowledge page and its graph.

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "routes/knowledge/handlers.hpp"
#include "routes/knowledge/page_data.hpp"
#include "routes/page_context.hpp"

namespace html_router::routes {

// The filters are normalised first because build_knowledge_page_data uses them as given, both for
// the selection and for the values shown as selected. The same data serves both answers; the
// request only decides between the main block and the full page.
asio::awaitable<PageResult> show_knowledge_page(WebState state, RequireUser user, http::Request& request,
                                                http::Query<KnowledgeFilterParams> query) {
    auto filters = normalized(*query);
    auto data = co_await build_knowledge_page_data(state->db(), *user, filters);
    if (!data) co_return std::move(data.error());
    if (wants_main_block(request))
        co_return TemplateResponse::new_partial("knowledge/base.html", "main", std::move(*data));
    co_return TemplateResponse::new_template("knowledge/base.html", std::move(*data));
}

// Uses the page's filters but ignores its page number, so the graph covers every matching entity
// rather than one page of them.
asio::awaitable<PageResult> get_knowledge_graph_json(WebState state, RequireUser user,
                                                     http::Query<KnowledgeFilterParams> query) {
    auto filters = normalized(*query);
    const auto& db = state->db();
    auto entities = co_await fetch_filtered_entities(db, user->id, filters);
    if (!entities) co_return std::move(entities.error());
    auto relationships = co_await User::get_knowledge_relationships(user->id, db);
    if (!relationships) co_return std::move(relationships.error());
    // Edges with an end outside the selection go before anything is counted, so each link has both
    // of its nodes in the answer.
    auto kept = relationships_among(*entities, std::move(*relationships));

    // The keys are views into the ids held by kept, so kept must stay alive and unchanged while
    // this map is in use.
    std::unordered_map<std::string_view, std::uint64_t> degree;
    auto links = nlohmann::ordered_json::array();
    for (const auto& r : kept) {
        // Each edge counts once at either end. Edges from A to B and from A to C give A a degree
        // of 2 and B and C 1 each; an edge from A to itself would add 2.
        ++degree[r.in];
        ++degree[r.out];
        links.push_back({{"source", r.out}, {"target", r.in}, {"relationship_type", r.metadata.relationship_type}});
    }
    auto nodes = nlohmann::ordered_json::array();
    for (const auto& entity : *entities) {
        // An entity without edges has no entry in the map and is listed with degree 0.
        auto found = degree.find(entity.id);
        nodes.push_back({{"id", entity.id},
                         {"name", entity.name},
                         {"entity_type", common::storage::types::variant_name(entity.entity_type)},
                         {"degree", found == degree.end() ? 0 : found->second}});
    }
    nlohmann::ordered_json body{{"nodes", std::move(nodes)}, {"links", std::move(links)}};
    // The replace handler swaps invalid UTF-8 in names for the replacement character; the default
    // handler would throw.
    co_return http::Response(http::beast_http::status::ok, "application/json",
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace html_router::routes
