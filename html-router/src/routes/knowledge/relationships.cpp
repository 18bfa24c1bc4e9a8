// Relationships between entities, drawn by hand in the relationship table.

#include "routes/knowledge/handlers.hpp"
#include "routes/knowledge/page_data.hpp"
#include "routes/knowledge/relationship_options.hpp"
#include "routes/page_context.hpp"
#include "routes/record_key.hpp"

namespace html_router::routes {
namespace {

// The common answer of both handlers below. It reads the table anew, so it has to run after the
// write for the change to show.
asio::awaitable<PageResult> table_answer(const common::storage::db::SurrealDbClient& db, const User& user) {
    auto data = co_await relationship_table_data(db, user);
    if (!data) co_return std::move(data.error());
    co_return TemplateResponse::new_template("knowledge/relationship_table.html", std::move(*data));
}

}  // namespace

// Checks the ends, stores the edge and then answers with the whole table; a failure at any step
// returns before the next one starts.
asio::awaitable<PageResult> save_knowledge_relationship(WebState state, RequireUser user,
                                                        http::Form<SaveRelationshipParams> form) {
    const auto& db = state->db();
    // Both ends must be the user's entities: the record layer refuses others as missing.
    if (!can_name_record(form->in_) || !can_name_record(form->out))
        co_return common::AppError::not_found("Relationship endpoint not found");
    // The source joins the marker and the origin's id: an origin "abc" gives "manual::abc". The
    // origin is needed for both the edge's end and its source, so it is not moved out of the form.
    auto edge = KnowledgeRelationship::make(form->in_, form->out, user->id, std::string(kManualSource) + form->in_,
                                            form->relationship_type);
    auto saved = co_await KnowledgeRelationship::store_relationship(db, std::move(edge));
    if (!saved) co_return std::move(saved.error());
    co_return co_await table_answer(db, *user);
}

asio::awaitable<PageResult> delete_knowledge_relationship(WebState state, RequireUser user, PathText id) {
    const auto& db = state->db();
    // The user's id goes along with the edge's id, so the record layer knows on whose behalf the
    // edge is to be deleted.
    auto deleted = co_await KnowledgeRelationship::delete_relationship_by_id(db, *id, user->id);
    // An error is answered as it is, without reading the table.
    if (!deleted) co_return std::move(deleted.error());
    co_return co_await table_answer(db, *user);
}

}  // namespace html_router::routes
