#pragma once
// The failure of reading the configuration: one message, shown the same way for users and logs.

#include <string>
#include <utility>

namespace platform::config {

class ConfigError {
public:
    explicit ConfigError(std::string message) : message_(std::move(message)) {}

    const std::string& display() const { return message_; }
    // The same text as display(): start-up prints it after "Error: ".
    const std::string& debug() const { return message_; }

    bool operator==(const ConfigError&) const = default;

private:
    std::string message_;
};

}  // namespace platform::config
