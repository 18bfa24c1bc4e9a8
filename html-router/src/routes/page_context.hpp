#pragma once
// What the listing pages share: whether an htmx request asks for the block "main" only, the
// filters carried from page to page, and template lists of records.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/stored_object.hpp"
#include "common/utils/template_engine.hpp"
#include "platform/http/server/request.hpp"

namespace html_router::routes {

// An htmx request that is not boosted navigation: only the presence of the headers counts.
bool wants_main_block(const platform::http::Request& request);

// "&" and the pairs application/x-www-form-urlencoded (a space as "+"), or empty without pairs.
std::string page_query(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The text without Unicode white space at both ends (a pasted no-break space is white space to
// the user).
std::string trimmed(std::string_view text);

template <class T>
common::utils::template_engine::Value template_list(const std::vector<T>& records) {
    return common::storage::types::ValueCodec<std::vector<T>>::to_template(records);
}

}  // namespace html_router::routes
