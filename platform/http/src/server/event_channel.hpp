#pragma once
// The hand-over between an event producer and the connection that writes its frames.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/http/server/event_stream.hpp"

namespace platform::http {

// Unbuffered: closing a channel drops what it holds, so a frame is handed over only when the
// connection takes it.
struct EventChannel {
    explicit EventChannel(const asio::any_io_executor& executor) : frames(executor, 0) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> frames;
};

}  // namespace platform::http
