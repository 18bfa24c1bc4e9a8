/*
 * Answers from a constant alone, so a failing database cannot affect it.
 */
#include "api_router/routes/routes.hpp"

namespace api_router::routes {

asio::awaitable<http::Response> liveness_check() {
    co_return json_response(http::beast_http::status::ok, R"({"status":"ok"})");
}

}  // namespace api_router::routes
