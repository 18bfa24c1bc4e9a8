// The search results: the ten best full-text hits over the user's contents and entities.

#include <algorithm>
#include <cmath>
#include <compare>
#include <variant>

#include "common/storage/types/user.hpp"
#include "platform/async/operators.hpp"
#include "routes/page_context.hpp"
#include "routes/search/handlers.hpp"

namespace html_router::routes {
namespace {

using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeEntitySearchResult;
using common::storage::types::TextContent;
using common::storage::types::TextContentSearchResult;
using common::storage::types::User;
using Value = common::utils::template_engine::Value;

// Asked of each search separately. As it is not below kHitsShown, the whole result page can come
// from one kind when that kind scores best.
constexpr std::int64_t kHitsPerKind = 10;
constexpr std::size_t kHitsShown = 10;

// The score is kept beside the record so that both kinds sort on one key without opening the
// variant.
struct Hit {
    float score = 0;
    std::variant<TextContentSearchResult, KnowledgeEntitySearchResult> found;
};

// The record goes under a key named after its kind, and result_type repeats that name, so a
// template can tell which key to read.
Value to_template(const Hit& hit) {
    platform::jinja::Map item;
    if (const auto* content = std::get_if<TextContentSearchResult>(&hit.found)) {
        item.insert("result_type", Value("text_content"));
        item.insert("score", Value(static_cast<double>(hit.score)));
        item.insert("text_content", common::storage::types::to_template(*content));
    } else {
        item.insert("result_type", Value("knowledge_entity"));
        item.insert("score", Value(static_cast<double>(hit.score)));
        item.insert("knowledge_entity",
                    common::storage::types::to_template(std::get<KnowledgeEntitySearchResult>(hit.found)));
    }
    return Value(std::move(item));
}

}  // namespace

asio::awaitable<PageResult> show_search_results(http::State<HtmlState> state, http::Query<SearchParams> query,
                                                RequireUser user) {
    using namespace platform::async::operators;
    const auto& db = state->db();
    // Read even when there is nothing to search for, because the page context needs the
    // conversations in either case.
    auto conversations = co_await User::get_user_conversations(user->id, db);
    if (!conversations) co_return std::move(conversations.error());

    // An absent query and one that trims to nothing both end up empty: no search runs and the page
    // is rendered with an empty result list.
    std::string terms = query->query ? trimmed(*query->query) : std::string();
    std::vector<Hit> hits;
    if (!terms.empty()) {
        auto content_search = TextContent::search(db, terms, user->id, kHitsPerKind);
        auto entity_search = KnowledgeEntity::search(db, terms, user->id, kHitsPerKind);
        // Both searches are awaited together; a failure in either one ends the request with that
        // error, the contents' error first.
        auto [contents, entities] = co_await (std::move(content_search) && std::move(entity_search));
        if (!contents) co_return std::move(contents.error());
        if (!entities) co_return std::move(entities.error());
        hits.reserve(contents->size() + entities->size());
        // Braced initialisers run left to right, so the score is copied before the record is moved
        // away.
        for (auto& hit : *contents) hits.push_back({hit.score, std::move(hit)});
        for (auto& hit : *entities) hits.push_back({hit.score, std::move(hit)});
        // strong_order gives floats a total order even with NaN, which the sort needs. Equal
        // scores keep their order, so contents stay ahead of entities.
        std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) {
            return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
        });
        // With 7 contents and 6 entities, 13 hits are sorted and the last 3 are dropped.
        if (hits.size() > kHitsShown) hits.resize(kHitsShown);
    }

    platform::jinja::List results;
    for (const auto& hit : hits) results.push_back(to_template(hit));
    platform::jinja::Map context;
    context.insert("search_result", Value(std::move(results)));
    context.insert("query_param", Value(terms));
    context.insert("user", common::storage::types::to_template(*user));
    context.insert("conversation_archive", template_list(*conversations));
    co_return TemplateResponse::new_template("search/base.html", Value(std::move(context)));
}

}  // namespace html_router::routes
