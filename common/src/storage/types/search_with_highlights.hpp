#pragma once
// The full-text searches of the record types: one statement with the user's terms, the user, the
// limit and the match marks bound, each hit read as its row type, its highlights made safe to
// print (search_highlight.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/search_highlight.hpp"

namespace common::storage::types {

template <class Hit>
using Highlight = std::optional<std::string> Hit::*;

// `text` reads $terms, $user_id, $limit, $match_open and $match_close; `highlights` are the
// hit's marked fields.
template <class Hit>
boost::asio::awaitable<Result<std::vector<Hit>>> search_with_highlights(const db::SurrealDbClient& db,
                                                                        std::string_view text, std::string terms,
                                                                        std::string user_id, std::int64_t limit,
                                                                        std::span<const Highlight<Hit>> highlights) {
    platform::surreal::Object params{{"terms", std::move(terms)},
                                     {"user_id", std::move(user_id)},
                                     {"limit", limit},
                                     {"match_open", kMatchOpen},
                                     {"match_close", kMatchClose}};
    auto answer = co_await db.query(text, std::move(params));
    auto hits = take_all<Hit>(answer, 0);
    if (!hits) co_return std::unexpected(std::move(hits.error()));
    for (auto& hit : *hits)
        for (auto field : highlights) make_highlight_safe(hit.*field);
    co_return std::move(*hits);
}

}  // namespace common::storage::types
