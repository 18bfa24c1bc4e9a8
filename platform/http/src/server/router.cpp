/*
 * Matches request paths against registered patterns and runs the endpoint of the best one.
 * Patterns are split into segments at registration, and conflicts throw std::logic_error there.
 * Middleware is applied by replacing stored endpoints with wrapped ones, so it covers only routes
 * present at that moment, and the order of route, nest and layer calls matters. At dispatch the
 * path alone picks the route; the method is looked at afterwards.
 */
#include "platform/http/server/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::http {
namespace {

using Segment = Router::Segment;

// "/a/{id}/{*rest}" gives Static "a", Param "id" and Rest "rest". "/" gives no segments, and "/a/"
// gives "a" and an empty static segment, so it is a different route from "/a".
std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (!pattern.starts_with('/')) throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
    std::vector<Segment> segments;
    if (pattern == "/") return segments;
    std::string_view rest = pattern.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.size() >= 3 && piece.starts_with("{*") && piece.ends_with('}')) {
            if (slash != std::string_view::npos)
                throw std::logic_error("a rest segment must come last: " + std::string(pattern));
            // Cuts off "{*" and "}": "{*rest}" has 7 characters, and the 4 from position 2 are the
            // name.
            segments.push_back({Segment::Kind::Rest, std::string(piece.substr(2, piece.size() - 3))});
        } else if (piece.size() >= 2 && piece.starts_with('{') && piece.ends_with('}')) {
            segments.push_back({Segment::Kind::Param, std::string(piece.substr(1, piece.size() - 2))});
        } else {
            segments.push_back({Segment::Kind::Static, std::string(piece)});
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return segments;
}

// Joins without doubling the slash: "/api/" and "/x" give "/api/x", "/" and "/x" give "/x". The
// pattern "/" stands for the prefix itself, so "/api" and "/" give "/api" without a final slash.
std::string join_prefix(std::string_view prefix, std::string_view pattern) {
    std::string joined(prefix);
    while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
    if (pattern == "/") return joined.empty() ? "/" : joined;
    if (joined == "/") joined.clear();
    return joined + std::string(pattern);
}

// Rank of a pattern against a path, compared lexicographically: higher wins. None when it does
// not match. Static is 2, a parameter 1, a rest segment 0.
struct Match {
    // One entry per segment, so an earlier segment outweighs later ones. For "/a/b", "/a/{x}" has
    // {2, 1} and beats "/{*r}" with {0}.
    std::vector<int> rank;
    std::vector<PathParam> params;
    std::string rest;
};

// Walks pattern and path side by side. at_end is kept apart from an empty rest because "/a/" still
// has one empty segment after "a", while "/a" has none.
std::optional<Match> match(const std::vector<Segment>& segments, std::string_view path) {
    Match found;
    std::string_view rest = path.empty() ? std::string_view() : path.substr(1);
    bool at_end = path.size() <= 1;  // "/" or "" has no segments
    for (const auto& segment : segments) {
        if (segment.kind == Segment::Kind::Rest) {
            found.rank.push_back(0);
            // Takes all that is left, slashes included: "/api/{*rest}" on "/api/x/y" gives "x/y",
            // and on "/api" an empty string.
            found.rest = at_end ? std::string() : std::string(rest);
            return found;
        }
        if (at_end) return std::nullopt;
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (segment.kind == Segment::Kind::Static) {
            if (piece != segment.text) return std::nullopt;
            found.rank.push_back(2);
        } else {
            // A parameter needs some text, so "/a/{id}" does not match "/a/".
            if (piece.empty()) return std::nullopt;
            found.rank.push_back(1);
            // Stored still percent-encoded: an escaped slash stays inside its segment, and
            // decoding is left to decode_path_param.
            found.params.push_back({segment.text, std::string(piece)});
        }
        if (slash == std::string_view::npos) {
            at_end = true;
            rest = {};
        } else {
            rest = rest.substr(slash + 1);
        }
    }
    // Path segments beyond the pattern mean no match.
    if (!at_end) return std::nullopt;
    return found;
}

std::string allow_value(const Router::Route& route) {
    std::string allow;
    auto add = [&](std::string_view name) {
        if (!allow.empty()) allow += ", ";
        allow += name;
    };
    bool has_get = false, has_head = false;
    for (const auto& m : route.methods) {
        has_get |= m.method == beast_http::verb::get;
        has_head |= m.method == beast_http::verb::head;
    }
    for (const auto& m : route.methods) {
        add(beast_http::to_string(m.method));
        // HEAD is listed beside GET because dispatch answers it with the GET endpoint; a HEAD
        // endpoint of its own is already in the list. GET and POST give "GET, HEAD, POST".
        if (m.method == beast_http::verb::get && !has_head) add("HEAD");
    }
    (void)has_get;
    return allow;
}

// The middleware runs first and decides whether to call inner. It gets inner by reference to the
// copy held in this closure, so the wrapped endpoint must stay alive until the response is ready.
Endpoint wrap(Middleware middleware, Endpoint inner) {
    return [middleware = std::move(middleware), inner = std::move(inner)](Request& request) {
        return middleware(request, inner);
    };
}

asio::awaitable<Response> answer_not_found(Request&) { co_return Response::empty(beast_http::status::not_found); }

asio::awaitable<Response> answer_method_not_allowed(Request& request) {
    Response response = Response::empty(beast_http::status::method_not_allowed);
    // dispatch puts this value in before it calls the endpoint.
    if (auto* allowed = request.extensions().get<AllowedMethods>())
        response.set_header(beast_http::field::allow, allowed->value);
    co_return response;
}

}  // namespace

Router::Router() : not_found_(answer_not_found), method_not_allowed_(answer_method_not_allowed) {}

// Finds a route by the exact text of its pattern, or adds it. "/a/{x}" and "/a/{y}" are therefore
// two routes, though they match the same paths.
Router::Route& Router::route_for(std::string_view pattern) {
    for (auto& route : routes_)
        if (route.pattern == pattern) return route;
    routes_.push_back(Route{std::string(pattern), parse_pattern(pattern), {}, {}, {}});
    return routes_.back();
}

Router& Router::route(beast_http::verb method, std::string_view pattern, Endpoint endpoint) {
    Route& route = route_for(pattern);
    for (const auto& m : route.methods)
        if (m.method == method)
            throw std::logic_error("route defined twice: " + std::string(beast_http::to_string(method)) + " " +
                                   std::string(pattern));
    // A route holds either methods or a service, never both; nest_service and add check the same
    // from their side.
    if (route.any) throw std::logic_error("route already served by a service: " + std::string(pattern));
    route.methods.push_back({method, std::move(endpoint)});
    return *this;
}

Router& Router::nest_service(std::string_view prefix, Endpoint service) {
    // The rest segment also matches the prefix itself and the prefix with a final "/".
    std::string pattern = join_prefix(prefix, "/{*rest}");
    Route& target = route_for(pattern);
    if (target.any || !target.methods.empty()) throw std::logic_error("route defined twice: " + pattern);
    target.any = std::move(service);
    return *this;
}

void Router::add(Route incoming) {
    Route& target = route_for(incoming.pattern);
    // A fallback the target already has is kept, so the first one registered for a pattern stays.
    if (!target.method_not_allowed) target.method_not_allowed = std::move(incoming.method_not_allowed);
    if (incoming.any) {
        if (target.any || !target.methods.empty()) throw std::logic_error("route defined twice: " + incoming.pattern);
        target.any = std::move(incoming.any);
    }
    // Passes through route() so that a method present on both sides throws as a duplicate.
    for (auto& m : incoming.methods) route(m.method, incoming.pattern, std::move(m.endpoint));
}

// Moves the routes in under the prefix, with the middleware already wrapped into them. The other
// router's method_not_allowed_ travels with each route that has none of its own; its not_found_ is
// dropped, and unmatched paths get this router's answer.
Router& Router::nest(std::string_view prefix, Router other) {
    for (auto& route : other.routes_) {
        route.pattern = join_prefix(prefix, route.pattern);
        if (!route.method_not_allowed) route.method_not_allowed = other.method_not_allowed_;
        add(std::move(route));
    }
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& route : other.routes_) {
        if (!route.method_not_allowed) route.method_not_allowed = other.method_not_allowed_;
        add(std::move(route));
    }
    return *this;
}

// Covers endpoints only, so the 404 and 405 answers bypass this middleware. The layer added last
// is outermost and runs first.
Router& Router::route_layer(Middleware middleware) {
    for (auto& route : routes_) {
        for (auto& m : route.methods) m.endpoint = wrap(middleware, std::move(m.endpoint));
        if (route.any) route.any = wrap(middleware, std::move(route.any));
    }
    return *this;
}

Router& Router::layer(Middleware middleware) {
    route_layer(middleware);
    // The check matters: wrapping an empty endpoint would make it look set, and dispatch would
    // call it in place of the router's own fallback.
    for (auto& route : routes_)
        if (route.method_not_allowed) route.method_not_allowed = wrap(middleware, std::move(route.method_not_allowed));
    not_found_ = wrap(middleware, std::move(not_found_));
    method_not_allowed_ = wrap(std::move(middleware), std::move(method_not_allowed_));
    return *this;
}

// The limit is set before the endpoint reads the body. An outer limit runs first and an inner one
// overwrites it, so a nested router's own limit wins over one added later around it.
Router& Router::body_limit(std::size_t limit) {
    return route_layer([limit](Request& request, const Endpoint& next) {
        request.set_body_limit(limit);
        return next(request);
    });
}

std::vector<Router::RegisteredRoute> Router::registered_routes() const {
    std::vector<RegisteredRoute> listed;
    for (const auto& route : routes_) {
        for (const auto& m : route.methods) listed.push_back({m.method, route.pattern});
        // A service takes any method, so it is listed without one.
        if (route.any) listed.push_back({std::nullopt, route.pattern});
    }
    return listed;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    const Route* best = nullptr;
    std::optional<Match> best_match;
    for (const auto& route : routes_) {
        auto found = match(route.segments, request.path());
        // Strictly greater, so among equal ranks the route registered first stays.
        if (found && (!best_match || found->rank > best_match->rank)) {
            best = &route;
            best_match = std::move(found);
        }
    }
    if (!best) co_return co_await not_found_(request);

    auto verb = request.method();
    const Endpoint* chosen = nullptr;
    // Only the best route is asked. If "/a/b" has just POST and "/a/{x}" has GET, then GET /a/b is
    // answered as method not allowed and does not fall back to the parameter route.
    for (const auto& m : best->methods)
        if (m.method == verb) chosen = &m.endpoint;
    if (!chosen && verb == beast_http::verb::head)
        for (const auto& m : best->methods)
            if (m.method == beast_http::verb::get) chosen = &m.endpoint;
    if (!chosen && best->any) chosen = &best->any;
    if (!chosen) {
        // Inserted before the call, as the default fallback reads its Allow header from here.
        request.extensions().insert(AllowedMethods{allow_value(*best)});
        co_return co_await (best->method_not_allowed ? best->method_not_allowed : method_not_allowed_)(request);
    }
    // Must come before the endpoint runs, since its extractors read the parameters from the
    // request.
    request.set_match(std::move(best_match->params), std::move(best_match->rest));
    co_return co_await (*chosen)(request);
}

}  // namespace platform::http
