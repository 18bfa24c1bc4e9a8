#pragma once
// The opening handshake of a client WebSocket (RFC 6455 §4.1) with subprotocol "cbor": the
// upgrade request and the checks of the server's answer.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "platform/surreal/address.hpp"

namespace platform::surreal::detail {

struct UpgradeRequest {
    boost::beast::http::request<boost::beast::http::empty_body> request;
    std::string key;  // Sec-WebSocket-Key, fresh for each request
};

UpgradeRequest upgrade_request(const Endpoint& endpoint);

// Why the answer does not open the WebSocket: "WebSocket handshake failed: …", or "the server did
// not accept the cbor subprotocol"; nothing when it does.
std::optional<std::string> upgrade_refusal(const boost::beast::http::response<boost::beast::http::string_body>& response,
                                           const std::string& key);

}  // namespace platform::surreal::detail
