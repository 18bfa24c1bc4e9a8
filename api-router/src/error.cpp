/*
 * Turns a failure of the record layer into an HTTP answer. ApiError::from sorts an AppError into
 * one of four kinds, status() maps the kind to a code, and into_response joins that code with the
 * message as JSON. The detail of an internal failure goes at most to the log, so the client gets
 * the same fixed text for each of them.
 */
#include "api_router/error.hpp"

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"

namespace api_router {

namespace http = platform::http;
using common::AppError;

namespace {

constexpr std::string_view kLogTarget = "api_router::error";
constexpr std::string_view kInternal = "Internal server error";

}  // namespace

ApiError ApiError::from(const AppError& error) {
    switch (error.kind()) {
        // message() is dereferenced here and in the next two cases, so errors of these three kinds
        // must carry a text.
        case AppError::Kind::NotFound: return {Kind::NotFound, *error.message()};
        case AppError::Kind::Validation: return {Kind::ValidationError, *error.message()};
        case AppError::Kind::Auth: return {Kind::Unauthorized, *error.message()};
        case AppError::Kind::Database:
        case AppError::Kind::OpenAI:
            platform::log::error(kLogTarget, "Internal error: " + error.debug());
            return {Kind::InternalError, std::string(kInternal)};
        default: return {Kind::InternalError, std::string(kInternal)};
    }
}

http::beast_http::status ApiError::status() const {
    switch (kind_) {
        case Kind::ValidationError: return http::beast_http::status::bad_request;
        case Kind::NotFound: return http::beast_http::status::not_found;
        case Kind::Unauthorized: return http::beast_http::status::unauthorized;
        // Leaves the switch for the 500 below, which also gives the function a value on every
        // path.
        case Kind::InternalError: break;
    }
    return http::beast_http::status::internal_server_error;
}

http::Response into_response(ApiError error) {
    // The members keep this order: a NotFound with the text "gone" becomes
    // {"error":"gone","status":"error"}.
    nlohmann::ordered_json body{{"error", error.message()}, {"status", "error"}};
    return json_response(error.status(), body.dump());
}

http::Response json_response(http::beast_http::status status, std::string body) {
    return http::Response(status, "application/json", std::move(body));
}

}  // namespace api_router
