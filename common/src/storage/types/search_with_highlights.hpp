#pragma once
// The full-text searches of the record types: one query with the user's terms, the user, the
// limit and the match marks bound, each hit read as its row type, its highlights made safe to
// print (search_highlight.hpp); best first, equal scores by id.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "common/storage/db.hpp"
#include "common/storage/types/full_text_side.hpp"
#include "common/storage/types/search_highlight.hpp"

namespace common::storage::types {

template <class Hit>
using Highlight = std::optional<std::string> Hit::*;

// `select` projects a hit with its `score` and its user_id; it and `filter`, the match, read
// $terms, $match_open and $match_close.
struct SearchQuery {
    std::string_view select;
    std::string_view table;
    std::string_view filter;
};

// When every user's matches are few, the match runs alone and the owner is checked on its rows:
// beside the owner in one WHERE, the engine walks the user's index too, and made to walk only the
// full-text indexes under an OR of fields it takes seconds. Otherwise the plain query, which marks
// highlights on the user's hits alone.
inline std::string search_text(const SearchQuery& query) {
    const auto every_match = fmt::format("SELECT * FROM ({} FROM {} WHERE {}) WHERE user_id = $user_id "
                                         "ORDER BY score DESC, id LIMIT $limit",
                                         query.select, query.table, query.filter);
    const auto own_rows = fmt::format("{} FROM {} WHERE {} AND user_id = $user_id ORDER BY score DESC, id LIMIT $limit",
                                      query.select, query.table, query.filter);
    return full_text_side_query(query.table, query.filter, every_match, own_rows);
}

// `highlights` are the hit's marked fields.
template <class Hit>
boost::asio::awaitable<Result<std::vector<Hit>>> search_with_highlights(const db::SurrealDbClient& db,
                                                                        const SearchQuery& query, std::string terms,
                                                                        std::string user_id, std::int64_t limit,
                                                                        std::span<const Highlight<Hit>> highlights) {
    platform::surreal::Object params{{"terms", std::move(terms)},
                                     {"user_id", std::move(user_id)},
                                     {"limit", limit},
                                     {"match_open", kMatchOpen},
                                     {"match_close", kMatchClose}};
    auto answer = co_await db.query(search_text(query), std::move(params));
    auto hits = take_all<Hit>(answer, kFullTextSideStatement);
    if (!hits) co_return std::unexpected(std::move(hits.error()));
    for (auto& hit : *hits)
        for (auto field : highlights) make_highlight_safe(hit.*field);
    co_return std::move(*hits);
}

}  // namespace common::storage::types
