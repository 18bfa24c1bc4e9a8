#pragma once
// A user's full-text matches read from the smaller side. The engine reads every row it looks at
// whole, vector included, and its full-text indexes hold every user's rows: a search either walks
// every user's matches and checks the owner of each, or walks the user's own rows by the user's
// index and matches each. Two counts read from the indexes alone tell which side is smaller.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::storage::types {

// The statement of `full_text_side_query`'s text that answers, after the two counts.
inline constexpr std::size_t kFullTextSideStatement = 2;

// `filter` is the match (bound $terms); `$user_id` is the owner. `every_match` is the query over
// every user's matches and `own_rows` the one over the user's rows; the first runs when the
// matches are no more than the user's rows (a row matching in two fields counts twice, which only
// leans the choice). Only texts of the code's own are pasted.
std::string full_text_side_query(std::string_view table, std::string_view filter, std::string_view every_match,
                                 std::string_view own_rows);

}  // namespace common::storage::types
