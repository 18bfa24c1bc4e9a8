#pragma once
// The JSON API router, its paths relative ("/ready", "/live", "/ingress", "/categories"): start-up
// nests it under "/api/v1". "/ready" and "/live" are public; "/ingress" and "/categories" sit
// behind the key check, which runs before their bodies (limited to 1 GiB) are read. A method a
// path does not serve answers 405 before any key check.

#include <memory>

#include "api_router/api_state.hpp"
#include "platform/http/server/router.hpp"

namespace api_router {

inline constexpr std::size_t kApiBodyLimit = 1024ull * 1024 * 1024;

platform::http::Router build_api_router(std::shared_ptr<const ApiState> state);

}  // namespace api_router
