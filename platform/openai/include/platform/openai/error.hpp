#pragma once
// A failure of the model-service client: transport, time-out, or the service's own error answer.

#include <string>

namespace platform::openai {

struct Error {
    enum class Kind {
        Api,        // the service answered with an error; message is the service's own
        Transport,  // no usable exchange: connection, TLS, protocol, redirects
        Timeout,    // connect, total or stream-silence time-out
        Parse,      // an answer that does not read as the API's answer
    };

    std::string message;
    Kind kind = Kind::Api;
    unsigned status = 0;  // the HTTP status of an Api error

    const std::string& display() const { return message; }
    std::string debug() const {
        std::string escaped;
        for (char c : message) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return std::string(kind_name()) + "(\"" + escaped + "\")";
    }

    const char* kind_name() const {
        switch (kind) {
            case Kind::Api: return "ApiError";
            case Kind::Transport: return "TransportError";
            case Kind::Timeout: return "TimeoutError";
            case Kind::Parse: return "ParseError";
        }
        return "ApiError";
    }
};

}  // namespace platform::openai
