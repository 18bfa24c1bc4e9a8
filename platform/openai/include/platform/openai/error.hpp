#pragma once
// A failure of the model-service client: transport, time-out, or the service's own error answer.

#include <string>

namespace platform::openai {

struct Error {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const { return "ApiError(\"" + message + "\")"; }
};

}  // namespace platform::openai
