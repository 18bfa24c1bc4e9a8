#pragma once
// What one read of a stream transport's wire brought.

#include <string>
#include <string_view>
#include <vector>

namespace platform::surreal::detail {

struct Received {
    std::vector<std::string_view> messages;  // valid until the wire's next read
    std::string replies;                     // control frames to send back, framed
    bool closed = false;                     // the peer said goodbye; nothing more will come
};

}  // namespace platform::surreal::detail
