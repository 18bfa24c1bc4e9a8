/*
 * Renders an Error as one line of text: the kind's name, then the message quoted and escaped, with
 * the code added for server errors only.
 */
#include "platform/surreal/error.hpp"

#include <fmt/format.h>

namespace platform::surreal {

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Address: return "Address";
        case ErrorKind::Connection: return "Connection";
        case ErrorKind::Protocol: return "Protocol";
        case ErrorKind::Decode: return "Decode";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::Server: return "Server";
    }
    // Reached by a kind that no case above names.
    return "Unknown";
}

std::string Error::debug() const {
    if (kind == ErrorKind::Server) return fmt::format("Error::Server({}, {:?})", code, message);
    return fmt::format("Error::{}({:?})", kind_name(kind), message);
}

}  // namespace platform::surreal
