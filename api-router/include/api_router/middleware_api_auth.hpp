#pragma once
// The API-key check in front of the protected API routes. A request is authenticated by its key
// alone: no session, no cookie, nothing cached; every request looks its key up anew, and the
// record layer compares keys by digest. On success the key owner's User is placed in the
// request's extensions (Extension<User> reads it) and the handler's answer passes unchanged.

#include <memory>
#include <optional>
#include <string>

#include "api_router/api_state.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/router.hpp"

namespace api_router {

// "X-API-Key" when it is present and usable (tab or 0x20-0x7E only), taken whole, even when
// empty; otherwise the token after "Bearer " (exactly so) in "Authorization", trimmed of blanks
// and tabs. None when neither gives one.
std::optional<std::string> extract_api_key(const platform::http::Request& request);

// No key or an empty one: 401 without a database query. An unknown key: 401. A failed look-up:
// 500 through ApiError::from.
platform::http::Middleware api_auth(std::shared_ptr<const ApiState> state);

}  // namespace api_router
