/*
 * Builds the HTTP request that asks for a WebSocket and judges the server's answer to it. The two
 * halves are tied by the random key: the caller keeps it from upgrade_request() and hands it to
 * upgrade_refusal(), which computes the one accept value that fits it. An answer to another
 * request therefore fails, even when its status and other headers are right.
 */
#include "websocket_handshake.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "platform/text/base64.hpp"

namespace platform::surreal::detail {

namespace {

namespace http = boost::beast::http;

// Hashes the key's base64 text as it was sent, not the 16 bytes behind it, joined to the fixed
// GUID of the WebSocket standard. The result is empty when the digest fails.
std::string accept_for(const std::string& key) {
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(keyed.data(), keyed.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return {};
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string fresh_key() {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        std::random_device device;
        for (auto& byte : nonce) byte = static_cast<unsigned char>(device());
    }
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// Connection may list several tokens, such as "keep-alive, Upgrade", so comparing the whole header
// would refuse a valid answer.
bool lists_token(boost::beast::string_view header, boost::beast::string_view token) {
    for (auto item : http::token_list(header))
        if (boost::beast::iequals(item, token)) return true;
    return false;
}

}  // namespace

UpgradeRequest upgrade_request(const Endpoint& endpoint) {
    UpgradeRequest upgrade{{http::verb::get, endpoint.target, 11}, fresh_key()};
    auto& request = upgrade.request;
    request.set(http::field::host, endpoint.host_header);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, upgrade.key);
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_protocol, "cbor");
    request.set(http::field::user_agent, "velka");
    return upgrade;
}

std::optional<std::string> upgrade_refusal(const http::response<http::string_body>& response, const std::string& key) {
    const std::string failed = "WebSocket handshake failed: ";
    if (response.result() != http::status::switching_protocols)
        return failed + "the server answered HTTP " + std::to_string(response.result_int()) + " " +
               std::string(response.reason());
    // A header the server left out reads as empty here, so it fails like a wrong one.
    if (!boost::beast::iequals(response[http::field::upgrade], "websocket") ||
        !lists_token(response[http::field::connection], "upgrade"))
        return failed + "the server did not upgrade the connection to a WebSocket";
    const std::string expected = accept_for(key);
    // Without the empty check, a failed digest would match an answer that has no accept header.
    if (expected.empty() || response[http::field::sec_websocket_accept] != expected)
        return failed + "the server's Sec-WebSocket-Accept does not answer the key";
    if (response[http::field::sec_websocket_protocol] != "cbor") return "the server did not accept the cbor subprotocol";
    return std::nullopt;
}

}  // namespace platform::surreal::detail
