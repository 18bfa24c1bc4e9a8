/*
 * Normalises the knowledge filters, selects entities by them and assembles the template contexts
 * for the page and its two fragments. For the page, data flows from the filters to the entities,
 * then to the pagination and to the edges left between those entities. The fragments skip the
 * filters and start from all of the user's entities. Reads run one after another, and the first
 * that fails ends the build with its error, so a context is never returned half filled.
 */
#include "routes/knowledge/page_data.hpp"

#include <unordered_set>

#include "html_router/utils/pagination.hpp"
#include "routes/page_context.hpp"

namespace html_router::routes {
namespace {

bool is_none_word(std::string_view text) {
    if (text.size() != 4) return false;
    constexpr std::string_view kNone = "none";
    for (std::size_t i = 0; i < 4; ++i)
        if ((text[i] | 0x20) != kNone[i]) return false;
    return true;
}

// Names by id, so the relationship table finds each end's name without a scan per row.
Value entity_names(const std::vector<KnowledgeEntity>& entities) {
    platform::jinja::Map names;
    for (const auto& entity : entities) names.insert(entity.id, Value(entity.name));
    return Value(std::move(names));
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value::none(); }

}  // namespace

std::optional<std::string> normalize_filter_value(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    auto text = trimmed(*value);
    // Tested before the quotes are removed, so a quoted none is kept as a real filter value, while
    // the bare word means no filter.
    if (text.empty() || is_none_word(text)) return std::nullopt;
    // The length check keeps a lone quote character from being taken for both ends of a pair. The
    // text 'Idea' in matching quotes becomes Idea; with different quotes at the ends it stays as
    // it is. Only one pair goes, and the inside is not trimmed again.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

KnowledgeFilterParams normalized(KnowledgeFilterParams params) {
    params.entity_type = normalize_filter_value(std::move(params.entity_type));
    params.content_category = normalize_filter_value(std::move(params.content_category));
    return params;
}

boost::asio::awaitable<common::Result<std::vector<KnowledgeEntity>>> fetch_filtered_entities(
    const common::storage::db::SurrealDbClient& db, const std::string& user_id, const KnowledgeFilterParams& filters) {
    // The filters are not combined: with a category set, the type filter has no effect on the
    // selection.
    if (filters.content_category)
        co_return co_await User::get_knowledge_entities_by_content_category(user_id, *filters.content_category, db);
    if (filters.entity_type) co_return co_await User::get_knowledge_entities_by_type(user_id, *filters.entity_type, db);
    co_return co_await User::get_knowledge_entities(user_id, db);
}

// The relationships are taken by value and filtered in place, so a caller done with its list can
// move it in. An empty entity list removes every relationship.
std::vector<KnowledgeRelationship> relationships_among(const std::vector<KnowledgeEntity>& entities,
                                                       std::vector<KnowledgeRelationship> relationships) {
    // Views into the entities' ids spare a copy of each string; they are valid because the
    // entities are not touched during the call.
    std::unordered_set<std::string_view> ids;
    ids.reserve(entities.size());
    for (const auto& entity : entities) ids.insert(entity.id);
    std::erase_if(relationships, [&](const KnowledgeRelationship& r) { return !ids.contains(r.in) || !ids.contains(r.out); });
    return relationships;
}

boost::asio::awaitable<common::Result<Value>> build_knowledge_page_data(const common::storage::db::SurrealDbClient& db,
                                                                        const User& user,
                                                                        const KnowledgeFilterParams& filters) {
    auto entity_types = co_await User::get_entity_types(user.id, db);
    if (!entity_types) co_return std::unexpected(std::move(entity_types.error()));
    auto categories = co_await User::get_user_categories(user.id, db);
    if (!categories) co_return std::unexpected(std::move(categories.error()));
    auto entities = co_await fetch_filtered_entities(db, user.id, filters);
    if (!entities) co_return std::unexpected(std::move(entities.error()));
    // The list is passed without a move, since the whole of it is still needed for the
    // relationships, the names and the context below.
    auto [visible, pagination] = utils::paginate_items(*entities, filters.page, utils::kItemsPerPage);
    // The pairs only borrow their text from filters, which outlives them. The page number is left
    // out, so the query string carries the filters alone and can be reused for links to other
    // pages.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    if (filters.entity_type) pairs.emplace_back("entity_type", *filters.entity_type);
    if (filters.content_category) pairs.emplace_back("content_category", *filters.content_category);
    auto query = page_query(pairs);
    auto relationships = co_await User::get_knowledge_relationships(user.id, db);
    if (!relationships) co_return std::unexpected(std::move(relationships.error()));
    // Matched against all filtered entities, not just the visible page, so an edge between
    // entities on different pages is kept.
    auto kept = relationships_among(*entities, std::move(*relationships));
    auto conversations = co_await User::get_user_conversations(user.id, db);
    if (!conversations) co_return std::unexpected(std::move(conversations.error()));

    platform::jinja::Map context;
    // The full selection goes in beside the visible page: the relationship data refers to entities
    // that the current page may not show.
    context.insert("entities", template_list(*entities));
    context.insert("entity_names", entity_names(*entities));
    context.insert("visible_entities", template_list(visible));
    context.insert("relationships", template_list(kept));
    context.insert("user", common::storage::types::to_template(user));
    context.insert("entity_types", template_list(*entity_types));
    context.insert("content_categories", template_list(*categories));
    // An unset filter is passed as none rather than as empty text, so the template can tell the
    // two apart.
    context.insert("selected_entity_type", optional_text(filters.entity_type));
    context.insert("selected_content_category", optional_text(filters.content_category));
    context.insert("conversation_archive", template_list(*conversations));
    context.insert("pagination", pagination.to_template());
    context.insert("page_query", Value(query));
    co_return Value(std::move(context));
}

// Follows a change to an entity, so types and categories are read again along with the entities.
// No page is given to the pagination, whatever page the user was on.
boost::asio::awaitable<common::Result<Value>> entity_list_data(const common::storage::db::SurrealDbClient& db,
                                                               const User& user) {
    auto entities = co_await User::get_knowledge_entities(user.id, db);
    if (!entities) co_return std::unexpected(std::move(entities.error()));
    // The entities can be moved here because, unlike in build_knowledge_page_data, nothing below
    // needs the full list.
    auto [visible, pagination] = utils::paginate_items(std::move(*entities), std::nullopt, utils::kItemsPerPage);
    auto entity_types = co_await User::get_entity_types(user.id, db);
    if (!entity_types) co_return std::unexpected(std::move(entity_types.error()));
    auto categories = co_await User::get_user_categories(user.id, db);
    if (!categories) co_return std::unexpected(std::move(categories.error()));
    platform::jinja::Map context;
    context.insert("visible_entities", template_list(visible));
    context.insert("pagination", pagination.to_template());
    context.insert("user", common::storage::types::to_template(user));
    context.insert("entity_types", template_list(*entity_types));
    context.insert("content_categories", template_list(*categories));
    // The fragment gets the same filter keys as the page, set to no filter and an empty query
    // string, in line with the unfiltered list above.
    context.insert("selected_entity_type", Value::none());
    context.insert("selected_content_category", Value::none());
    context.insert("page_query", Value(""));
    co_return Value(std::move(context));
}

// The relationships are passed on without relationships_among, since the entities are not narrowed
// by a filter here. The names by id are built from the same entity list that is put in the
// context.
boost::asio::awaitable<common::Result<Value>> relationship_table_data(const common::storage::db::SurrealDbClient& db,
                                                                      const User& user) {
    auto entities = co_await User::get_knowledge_entities(user.id, db);
    if (!entities) co_return std::unexpected(std::move(entities.error()));
    auto relationships = co_await User::get_knowledge_relationships(user.id, db);
    if (!relationships) co_return std::unexpected(std::move(relationships.error()));
    platform::jinja::Map context;
    context.insert("entities", template_list(*entities));
    context.insert("entity_names", entity_names(*entities));
    context.insert("relationships", template_list(*relationships));
    co_return Value(std::move(context));
}

}  // namespace html_router::routes
