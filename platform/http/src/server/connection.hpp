#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/server/router.hpp"
#include "platform/http/server/serve.hpp"

namespace platform::http {

// Serves one accepted connection until the client or an error ends it. Never throws.
asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServeOptions> options);

}  // namespace platform::http
