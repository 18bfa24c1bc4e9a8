/*
 * Builds a query that counts the rows matching the filter and the rows the user owns, then returns
 * the first given expression if the matches are no more numerous, else the second.
 */
#include "common/storage/types/full_text_side.hpp"

#include <fmt/format.h>

namespace common::storage::types {

std::string full_text_side_query(std::string_view table, std::string_view filter, std::string_view every_match,
                                 std::string_view own_rows) {
    // The texts are spliced in as they are, and $user_id is left for the caller to bind. Doubled
    // braces come out single.
    return fmt::format(
        "LET $matches = (SELECT count() FROM {0} WHERE {1} GROUP ALL)[0].count ?? 0; "
        "LET $owned = (SELECT count() FROM {0} WHERE user_id = $user_id GROUP ALL)[0].count ?? 0; "
        "IF $matches <= $owned {{ RETURN {2} }} ELSE {{ RETURN {3} }};",
        table, filter, every_match, own_rows);
}

}  // namespace common::storage::types
