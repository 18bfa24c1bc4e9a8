#pragma once
// A failure of the database client: connection, protocol, time-out, or an error the server answered.

#include <string>

namespace platform::surreal {

struct Error {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const { return "Error(\"" + message + "\")"; }
};

}  // namespace platform::surreal
