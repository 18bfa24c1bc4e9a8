/*
 * Answers with the acting user's categories, read from the database by the id that the key check
 * put into the request.
 */
#include <nlohmann/json.hpp>

#include "api_router/routes/routes.hpp"

namespace api_router::routes {

asio::awaitable<std::expected<http::Response, ApiError>> list_categories(http::State<ApiState> state,
                                                                         http::Extension<User> user) {
    auto categories = co_await User::get_user_categories(user->id, state->db());
    if (!categories) co_return std::unexpected(ApiError::from(categories.error()));
    // The list converts to a JSON array, so a user without categories gets [] and not null.
    nlohmann::json body = std::move(*categories);
    co_return json_response(http::beast_http::status::ok, body.dump());
}

}  // namespace api_router::routes
