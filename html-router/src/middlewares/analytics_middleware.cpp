/*
 * Counts page loads and visitors before a request goes further in. It reads and writes the Session
 * from the request's extensions, so the cookie session layer must run outside it. A GET in a
 * session without the counted mark adds to both counters; later ones in that session add a page
 * load only.
 */
#include "html_router/middlewares/analytics_middleware.hpp"

#include "common/storage/types/analytics.hpp"
#include "html_router/session/cookie_session.hpp"

namespace html_router::middlewares {
namespace {

namespace http = platform::http;
using common::storage::types::Analytics;

}  // namespace

bool counts_as_page_load(http::beast_http::verb method, std::string_view path) {
    if (method != http::beast_http::verb::get) return false;
    if (path.empty()) path = "/";
    // A dot anywhere in the path rules it out: "/chat" counts, "/favicon.ico" and "/assets/app"
    // don't.
    return !path.starts_with("/assets") && path.find('.') == std::string_view::npos;
}

http::Middleware analytics_middleware(common::storage::db::SurrealDbClient db) {
    return [db = std::move(db)](http::Request& request, const http::Endpoint& next) -> asio::awaitable<http::Response> {
        auto* found = request.extensions().get<session::Session>();
        if (!found)
            co_return http::Response::text(http::beast_http::status::internal_server_error,
                                           "Can't extract the session. Is the cookie session layer installed?");
        if (counts_as_page_load(request.method(), request.path())) {
            session::Session visit = *found;
            auto counted = visit.get(kCountedVisitorKey);
            // A missing mark, one that isn't a boolean and false all mean a new visitor.
            if (!counted || !counted->is_boolean() || !counted->get<bool>()) {
                (void)co_await Analytics::increment_visitors(db);
                visit.insert(std::string(kCountedVisitorKey), true);
            }
            (void)co_await Analytics::increment_page_loads(db);
        }
        co_return co_await next(request);
    };
}

}  // namespace html_router::middlewares
