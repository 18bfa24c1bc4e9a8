#pragma once
// The hand-over between an event producer and the connection that writes its frames.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/http/server/event_stream.hpp"

namespace platform::http {

struct EventChannel {
    explicit EventChannel(const asio::any_io_executor& executor) : frames(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> frames;
};

}  // namespace platform::http
