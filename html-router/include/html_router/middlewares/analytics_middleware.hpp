#pragma once
// Visit counting: every GET whose path neither begins with "/assets" nor holds a "." adds one
// page load, and the first such request of a cookie session also one visitor (remembered in the
// session as `counted_visitor`). Counting happens before the handler runs; failures of the
// counters are ignored. Needs the cookie session layer outside it (500 without).

#include <string_view>

#include "common/storage/db.hpp"
#include "html_router/template_response.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::middlewares {

inline constexpr std::string_view kCountedVisitorKey = "counted_visitor";

// The path rules alone, for a method and a path without its query.
bool counts_as_page_load(platform::http::beast_http::verb method, std::string_view path);

platform::http::Middleware analytics_middleware(common::storage::db::SurrealDbClient db);

}  // namespace html_router::middlewares
