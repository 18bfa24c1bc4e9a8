// The references an answer cites.

#include <utility>

#include "common/storage/types/field_names.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/query_answer.hpp"
#include "html_router/html_state.hpp"
#include "routes/chat/handlers.hpp"
#include "routes/chat/page_data.hpp"

namespace html_router::routes {
namespace {

// The tooltip shows name, description and date: the vector stays in the database, and the fields
// are named, since the engine decodes an omitted one all the same.
const std::string& entity_without_embedding() {
    static const std::string text = "SELECT " +
                                    common::storage::types::field_names_without<KnowledgeEntity>("embedding") +
                                    " FROM ONLY type::thing($table, $id);";
    return text;
}

}  // namespace

// Another user's entity is refused before anything of it is rendered.
asio::awaitable<PageResult> show_reference_tooltip(http::State<HtmlState> state, RequireUser user, PathText id) {
    platform::surreal::Object params;
    params.append("table", std::string(KnowledgeEntity::table_name));
    params.append("id", *id);
    std::string text = entity_without_embedding();
    auto answer = co_await state->db().query(std::move(text), std::move(params));
    auto entity = common::storage::types::take_one<KnowledgeEntity>(answer, 0);
    if (!entity) co_return std::move(entity.error());
    if (!*entity) co_return common::AppError::not_found("Item was not found");
    if ((*entity)->user_id != user->id) co_return common::AppError::auth("Access denied");
    co_return TemplateResponse::new_template("chat/reference_tooltip.html",
                                             ReferenceTooltipData{std::move(**entity), *user});
}

}  // namespace html_router::routes
