#include "html_router/router_factory.hpp"

#include "html_router/middlewares/analytics_middleware.hpp"
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/middlewares/response_middleware.hpp"
#include "html_router/routes/routes.hpp"
#include "html_router/session/auth_session.hpp"
#include "html_router/session/cookie_session.hpp"
#include "html_router/template_response.hpp"
#include "html_router_assets.hpp"
#include "platform/http/server/compression.hpp"
#include "platform/http/server/origin_guard.hpp"
#include "platform/http/server/static_files.hpp"
#include "platform/log/log.hpp"

namespace html_router {
namespace {

namespace http = platform::http;

// Set on requests that matched a route, so an unknown path can be told from a handler's 404.
struct RouteMatched {};

http::Middleware mark_matched() {
    return [](http::Request& request, const http::Endpoint& next) {
        request.extensions().insert(RouteMatched{});
        return next(request);
    };
}

// A path no route defines gets the error page (or an htmx toast) instead of an empty 404.
http::Middleware unknown_path_page() {
    return [](http::Request& request, const http::Endpoint& next) -> asio::awaitable<http::Response> {
        auto response = co_await next(request);
        if (response.status() == http::beast_http::status::not_found && !request.extensions().get<RouteMatched>())
            co_return into_response(HtmlError(common::AppError::not_found("No route for this path")));
        co_return response;
    };
}

}  // namespace

RouterFactory& RouterFactory::add_public_routes(Router router) {
    public_routers_.push_back(std::move(router));
    return *this;
}

RouterFactory& RouterFactory::add_protected_routes(Router router) {
    protected_routers_.push_back(std::move(router));
    return *this;
}

RouterFactory& RouterFactory::with_public_assets(std::string url_path, std::string directory) {
    public_assets_.emplace(std::move(url_path), std::move(directory));
    return *this;
}

RouterFactory& RouterFactory::with_compression() {
    compression_ = true;
    return *this;
}

Router RouterFactory::build() && {
    Router public_part;
    for (auto& router : public_routers_) public_part.merge(std::move(router));
    if (public_assets_) {
        platform::log::debug("html_router::router_factory", "Assets: Serving embedded directory");
        public_part.nest_service(public_assets_->first, http::StaticFiles(assets::files()).endpoint());
    }

    Router protected_part;
    for (auto& router : protected_routers_) protected_part.merge(std::move(router));
    if (!protected_routers_.empty()) protected_part.route_layer(middlewares::auth_middleware());

    Router joined;
    joined.merge(std::move(public_part));
    joined.merge(std::move(protected_part));
    joined.with_state<HtmlState>(app_state_);
    joined.route_layer(mark_matched());
    joined.layer(unknown_path_page());
    joined.route_layer(http::same_origin_only());
    joined.layer(middlewares::analytics_middleware(app_state_->db()));
    joined.layer(middlewares::response_middleware(app_state_->templates));
    joined.layer(session::auth_session_layer(app_state_->db(), app_state_->user_cache));
    joined.layer(session::cookie_session_layer(app_state_->session_store));
    if (compression_) joined.layer(http::compression());
    return joined;
}

Router html_routes(std::shared_ptr<const HtmlState> state) {
    RouterFactory factory(std::move(state));
    factory.add_public_routes(routes::index_public_routes()).add_public_routes(routes::auth_routes());
    factory.with_public_assets("/assets", "assets/");
    factory.add_protected_routes(routes::index_routes())
        .add_protected_routes(routes::search_routes())
        .add_protected_routes(routes::account_routes())
        .add_protected_routes(routes::admin_routes())
        .add_protected_routes(routes::chat_routes())
        .add_protected_routes(routes::content_routes())
        .add_protected_routes(routes::knowledge_routes())
        .add_protected_routes(routes::ingestion_routes())
        .add_protected_routes(routes::scratchpad_routes());
    factory.with_compression();
    return std::move(factory).build();
}

}  // namespace html_router
