#pragma once
// A failure of the database client: a refused address, a connection that could not be made or
// broke, a malformed message, a time-out, or an error the server answered.

#include <cstdint>
#include <string>

namespace platform::surreal {

enum class ErrorKind : std::uint8_t {
    Address,     // the address names nothing this client can reach
    Connection,  // connecting failed, or the connection broke
    Protocol,    // the peer sent something that is not a valid answer
    Decode,      // bytes that are not valid CBOR, or a value of the wrong shape
    Timeout,     // no answer within the request time-out
    Server,      // the server answered with an error
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Server;
    std::int64_t code = 0;  // the server's error code, for ErrorKind::Server

    static Error address(std::string m) { return {std::move(m), ErrorKind::Address}; }
    static Error connection(std::string m) { return {std::move(m), ErrorKind::Connection}; }
    static Error protocol(std::string m) { return {std::move(m), ErrorKind::Protocol}; }
    static Error decode(std::string m) { return {std::move(m), ErrorKind::Decode}; }
    static Error timeout(std::string m) { return {std::move(m), ErrorKind::Timeout}; }
    static Error server(std::int64_t c, std::string m) { return {std::move(m), ErrorKind::Server, c}; }

    // The text a user sees: for a server error exactly the server's message.
    const std::string& display() const { return message; }
    std::string debug() const;
};

const char* kind_name(ErrorKind kind);

}  // namespace platform::surreal
