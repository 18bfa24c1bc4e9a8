#pragma once
// ApiError: the failure of an API handler or of the key check, answered with its status and the
// compact JSON body {"error":<message>,"status":"error"} ("application/json").

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/http/server/response.hpp"

namespace api_router {

class ApiError {
public:
    enum class Kind { InternalError, ValidationError, NotFound, Unauthorized };

    ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // NotFound, Validation and Auth keep their own text; every other variant answers 500
    // "Internal server error", with the ERROR line "Internal error: <debug form>" (target
    // api_router::error) for database and model-service failures only.
    static ApiError from(const common::AppError& error);
    static ApiError unauthorized() { return {Kind::Unauthorized, "You have to be authenticated"}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    platform::http::beast_http::status status() const;

private:
    Kind kind_;
    std::string message_;
};

platform::http::Response into_response(ApiError error);

// A compact JSON answer ("application/json").
platform::http::Response json_response(platform::http::beast_http::status status, std::string body);

}  // namespace api_router
