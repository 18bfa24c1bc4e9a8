#pragma once
// Routes, nesting, merging and layers.
//
// Paths are patterns of "/"-separated segments: a static text, "{name}" (one segment, handed to
// the handler), or a final "{*name}" (the rest of the path, also empty). Among the routes whose
// pattern matches a path, the one whose first differing segment is static wins over a parameter,
// and a parameter over a rest segment; so "/chat/sidebar" wins over "/chat/{id}". The method is
// chosen within the winning route: no handler for it answers 405 with "Allow"; HEAD uses the GET
// handler when no HEAD handler exists (the connection drops the body). No route: 404.
//
// A middleware is an async function of the request and the next endpoint. Order:
//   - route_layer(m) wraps the handlers of the routes registered so far; it runs only after a
//     route and method matched, never for 404 or 405.
//   - layer(m) wraps the same handlers and also this router's own 404 and 405 answers.
//   - Each call wraps what is already there, so the last layer added runs first on the way in and
//     last on the way out.
//   - merge and nest take the other router's routes with the layers already on them, and with
//     the 405 answer of the router that defined them (a later layer(m) wraps it); its 404 answer
//     is not taken (this router's answers unknown paths).
//
// A route defined twice for one method is a programming error: std::logic_error at build time.
// A finished router is immutable and may serve any number of connections at once.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"

namespace platform::http {

using Endpoint = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<asio::awaitable<Response>(Request&, const Endpoint& next)>;

// What handlers of a router read with State<T>; see handler.hpp.
template <class T>
struct StateSlot {
    std::shared_ptr<const T> value;
};

class Router {
public:
    Router();

    Router& route(beast_http::verb method, std::string_view pattern, Endpoint endpoint);
    Router& get(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::get, pattern, std::move(endpoint)); }
    Router& post(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::post, pattern, std::move(endpoint)); }
    Router& put(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::put, pattern, std::move(endpoint)); }
    Router& patch(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::patch, pattern, std::move(endpoint)); }
    Router& del(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::delete_, pattern, std::move(endpoint)); }
    Router& head(std::string_view pattern, Endpoint endpoint) { return route(beast_http::verb::head, pattern, std::move(endpoint)); }

    // An endpoint for every method at the prefix and every path below it; it reads the rest of
    // the path from Request::rest_path().
    Router& nest_service(std::string_view prefix, Endpoint service);
    // The other router's routes, each under the prefix ("/" of the other becomes the prefix).
    Router& nest(std::string_view prefix, Router other);
    Router& merge(Router other);

    Router& route_layer(Middleware middleware);
    Router& layer(Middleware middleware);
    // A layer that puts the state where State<T> finds it.
    template <class T>
    Router& with_state(std::shared_ptr<const T> state) {
        return layer([slot = StateSlot<T>{std::move(state)}](Request& request, const Endpoint& next) {
            request.extensions().insert(slot);
            return next(request);
        });
    }
    // A route layer setting the body limit of the routes registered so far.
    Router& body_limit(std::size_t limit);

    // Matches the request and runs the chosen endpoint (or the 404/405 answer).
    asio::awaitable<Response> dispatch(Request& request) const;

    // One method and pattern the router serves, nested prefixes included. A service mounted with
    // nest_service takes every method: its method is none.
    struct RegisteredRoute {
        std::optional<beast_http::verb> method;
        std::string pattern;
        bool operator==(const RegisteredRoute&) const = default;
    };
    // Every route in the order it was first registered, its methods in the order they were added;
    // the HEAD that a GET also answers is not listed.
    std::vector<RegisteredRoute> registered_routes() const;

    struct Segment {
        enum class Kind { Static, Param, Rest };
        Kind kind;
        std::string text;  // the static text or the parameter name
    };
    struct MethodEndpoint {
        beast_http::verb method;
        Endpoint endpoint;
    };
    struct Route {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<MethodEndpoint> methods;
        Endpoint any;  // empty unless mounted as a service
        Endpoint method_not_allowed;  // empty while the route is this router's own
    };

private:
    Route& route_for(std::string_view pattern);
    void add(Route route);

    std::vector<Route> routes_;
    Endpoint not_found_;
    Endpoint method_not_allowed_;
};

// The "Allow" value a 405 carries, for a middleware that wants to look at it.
struct AllowedMethods {
    std::string value;
};

}  // namespace platform::http
