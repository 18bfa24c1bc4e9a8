#pragma once
// The four handlers of the JSON API. They translate between HTTP and the record layer.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "api_router/api_state.hpp"
#include "api_router/error.hpp"
#include "common/storage/types/ingestion_params.hpp"
#include "common/storage/types/user.hpp"
#include "platform/http/server/handler.hpp"

namespace api_router::routes {

namespace asio = boost::asio;
namespace http = platform::http;
using common::storage::types::IngestionParams;
using common::storage::types::User;

// GET /live: 200 {"status":"ok"}, touching nothing.
asio::awaitable<http::Response> liveness_check();

// GET /ready: 200 {"status":"ok","checks":{"db":"ok"}} when "RETURN true" answers within 5 s;
// otherwise 503 {"status":"error","checks":{"db":"fail"},"reason":"Database unavailable"}, with
// the failure itself in the log.
asio::awaitable<http::Response> readiness_check(http::State<ApiState> state);

// GET /categories: the acting user's distinct categories as a JSON array of texts.
asio::awaitable<std::expected<http::Response, ApiError>> list_categories(http::State<ApiState> state,
                                                                         http::Extension<User> user);

// POST /ingress: stores the form's files, queues one task per payload in one transaction and
// answers 200 {"status":"success"}. Logs sizes, file names and counts, never the texts.
asio::awaitable<std::expected<http::Response, ApiError>> api_ingress(http::State<ApiState> state,
                                                                     http::Extension<User> user,
                                                                     IngestionParams params);

}  // namespace api_router::routes
