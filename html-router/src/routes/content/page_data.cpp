/*
 * Builds the template contexts of the content list and the recent-content section. Each function
 * awaits its database reads one after another, hands back the first error it meets, and fills the
 * map only once all reads have succeeded. Contents pass through truncate_text_contents on the way,
 * so a template needing a whole text has to load it elsewhere.
 */
#include "routes/content/page_data.hpp"

#include "html_router/utils/pagination.hpp"
#include "html_router/utils/text_content_preview.hpp"
#include "routes/page_context.hpp"

namespace html_router::routes {

boost::asio::awaitable<common::Result<Value>> content_page_data(const common::storage::db::SurrealDbClient& db,
                                                                const User& user,
                                                                std::optional<std::string> raw_category,
                                                                std::optional<std::uint64_t> page) {
    // Two forms of the category are in use: for " notes " the filter and the page query take
    // "notes", while the select gets the raw text. A value of blanks only leaves this empty, which
    // lists everything.
    std::optional<std::string> category;
    if (raw_category) {
        auto value = trimmed(*raw_category);
        if (!value.empty()) category = std::move(value);
    }
    auto categories = co_await User::get_user_categories(user.id, db);
    if (!categories) co_return std::unexpected(std::move(categories.error()));
    common::Result<std::vector<common::storage::types::TextContent>> contents;
    if (category) contents = co_await User::get_text_contents_by_category(user.id, *category, db);
    else contents = co_await User::get_text_contents(user.id, db);
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    // Paging comes before shortening, so only the items of the requested page are shortened.
    auto [items, pagination] = utils::paginate_items(std::move(*contents), page, utils::kItemsPerPage);
    items = utils::truncate_text_contents(std::move(items));
    // Built from the trimmed category, the same value the list was filtered by; without a filter
    // it is an empty string.
    auto query = category ? page_query({{"category", *category}}) : std::string();
    auto conversations = co_await User::get_user_conversations(user.id, db);
    if (!conversations) co_return std::unexpected(std::move(conversations.error()));

    platform::jinja::Map context;
    context.insert("user", common::storage::types::to_template(user));
    context.insert("text_contents", template_list(items));
    context.insert("categories", template_list(*categories));
    // The key is left out when the request had no category, but a blank category is still passed
    // on.
    if (raw_category) context.insert("selected_category", Value(*raw_category));
    context.insert("conversation_archive", template_list(*conversations));
    context.insert("pagination", pagination.to_template());
    context.insert("page_query", Value(query));
    co_return Value(std::move(context));
}

boost::asio::awaitable<common::Result<Value>> recent_content_data(const common::storage::db::SurrealDbClient& db,
                                                                  const User& user) {
    auto latest = co_await User::get_latest_text_contents(user.id, db);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    platform::jinja::Map context;
    context.insert("text_contents", template_list(utils::truncate_text_contents(std::move(*latest))));
    context.insert("user", common::storage::types::to_template(user));
    co_return Value(std::move(context));
}

}  // namespace html_router::routes
