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

// The layers a request meets, outermost first; the answer passes them back in the opposite order.
std::vector<RouterFactory::Layer> RouterFactory::layers() const {
    std::vector<Layer> stack;
    // Compresses by Accept-Encoding; needs the finished answer, its cookies set.
    if (compression_) stack.push_back({Reach::Everything, http::compression()});
    // The Session of the request from its cookie; needs the session store, saves what changed.
    stack.push_back({Reach::Everything, session::cookie_session_layer(app_state_->session_store)});
    // The AuthSession (the signed-in user); needs the Session and the database.
    stack.push_back({Reach::Everything, session::auth_session_layer(app_state_->db(), app_state_->user_cache)});
    // Turns TemplateResponse and HtmlError answers into pages; needs the templates.
    stack.push_back({Reach::Everything, middlewares::response_middleware(app_state_->templates)});
    // Counts visits and visitors; needs the Session and the database.
    stack.push_back({Reach::Everything, middlewares::analytics_middleware(app_state_->db())});
    // Refuses state-changing requests from other sites; needs nothing.
    stack.push_back({Reach::MatchedRoutes, http::same_origin_only()});
    // The error page for a path no route defines; needs the mark below.
    stack.push_back({Reach::Everything, unknown_path_page()});
    // Marks the request as matched by a route.
    stack.push_back({Reach::MatchedRoutes, mark_matched()});
    // The sign-in guard: RequireUser for the handler, or a redirect to "/signin"; needs the AuthSession.
    stack.push_back({Reach::ProtectedRoutes, middlewares::auth_middleware()});
    return stack;
}

Router RouterFactory::build() && {
    auto stack = layers();
    Router public_part;
    for (auto& router : public_routers_) public_part.merge(std::move(router));
    if (public_assets_) {
        platform::log::debug("html_router::router_factory", "Assets: Serving embedded directory");
        public_part.nest_service(public_assets_->first, http::StaticFiles(assets::files()).endpoint());
    }

    Router protected_part;
    for (auto& router : protected_routers_) protected_part.merge(std::move(router));
    if (!protected_routers_.empty()) {
        for (auto layer = stack.rbegin(); layer != stack.rend(); ++layer)
            if (layer->reach == Reach::ProtectedRoutes) protected_part.route_layer(layer->middleware);
    }

    Router joined;
    joined.merge(std::move(public_part));
    joined.merge(std::move(protected_part));
    // Innermost of all: the state handlers read with State<HtmlState>.
    joined.with_state<HtmlState>(app_state_);
    // Each layer wraps what is there already, so the innermost is added first.
    for (auto layer = stack.rbegin(); layer != stack.rend(); ++layer) {
        if (layer->reach == Reach::Everything) joined.layer(layer->middleware);
        if (layer->reach == Reach::MatchedRoutes) joined.route_layer(layer->middleware);
    }
    return joined;
}

Router html_routes(std::shared_ptr<const HtmlState> state) {
    RouterFactory factory(std::move(state));
    for (auto& table : routes::public_route_tables()) factory.add_public_routes(routes::router_of(std::move(table)));
    factory.with_public_assets("/assets", "assets/");
    for (auto& table : routes::protected_route_tables())
        factory.add_protected_routes(routes::router_of(std::move(table)));
    factory.with_compression();
    return std::move(factory).build();
}

}  // namespace html_router
