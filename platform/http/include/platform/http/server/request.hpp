#pragma once
// One HTTP request as handlers and layers see it: the head read by the connection, the path
// parameters of the matched route, typed extensions, and the body, which stays on the wire until
// somebody asks for it (so a route's body limit applies and a refused request is never read).
//
// A Request lives in its connection's coroutine for as long as the request is handled; handlers
// and layers get it by reference and must not keep it beyond their call.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server/extensions.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// Bodies above this are refused unless a route sets another limit.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

struct BodyError {
    enum class Kind { TooLarge, Unreadable };
    Kind kind;
    std::string reason;  // "length limit exceeded" for TooLarge
};

// Where the body bytes come from; the connection provides one over its socket.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece of the body, empty at its end. The view stays valid until the next call.
    virtual asio::awaitable<std::expected<std::string_view, BodyError>> read_chunk() = 0;
    // The length the client announced, when it did.
    virtual std::optional<std::uint64_t> announced_length() const = 0;
};

// Path parameters of the matched route, in pattern order, still percent-encoded as sent.
struct PathParam {
    std::string name;
    std::string raw;
};

class Request {
public:
    Request(beast_http::verb method, std::string method_text, std::string target, unsigned version,
            beast_http::fields headers);
    // Fixed in place: path() and query() point into the target.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    beast_http::verb method() const { return method_; }
    std::string_view method_text() const { return method_text_; }
    std::string_view target() const { return target_; }
    // The path as sent, without the query.
    std::string_view path() const { return path_; }
    // The query string without "?"; none when the target has no "?".
    std::optional<std::string_view> query() const { return query_; }
    unsigned version() const { return version_; }

    const beast_http::fields& headers() const { return headers_; }
    beast_http::fields& headers() { return headers_; }
    // The first value of a header, when present.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> header(beast_http::field name) const;

    Extensions& extensions() { return extensions_; }
    const Extensions& extensions() const { return extensions_; }

    const std::vector<PathParam>& path_params() const { return params_; }
    const std::string* path_param(std::string_view name) const;
    // For routes mounted as a service under a prefix: the rest of the path after the prefix,
    // without its leading "/", as sent.
    std::string_view rest_path() const { return rest_path_; }

    std::size_t body_limit() const { return body_limit_; }
    void set_body_limit(std::size_t limit) { body_limit_ = limit; }

    // Reads the whole body within the body limit. A second call returns the same error as a body
    // that cannot be read, since the bytes are gone.
    asio::awaitable<std::expected<std::string, BodyError>> read_body();
    // For readers that stream (multipart): the body source, at most once; nullptr afterwards.
    BodySource* take_body_source();
    bool body_taken() const { return body_taken_; }

    // Set by the connection and the router.
    void attach_body(BodySource* source) { body_ = source; }
    void set_match(std::vector<PathParam> params, std::string rest_path) {
        params_ = std::move(params);
        rest_path_ = std::move(rest_path);
    }

private:
    beast_http::verb method_;
    std::string method_text_;
    std::string target_;
    std::string_view path_;
    std::optional<std::string_view> query_;
    unsigned version_;
    beast_http::fields headers_;
    Extensions extensions_;
    std::vector<PathParam> params_;
    std::string rest_path_;
    std::size_t body_limit_ = kDefaultBodyLimit;
    BodySource* body_ = nullptr;
    bool body_taken_ = false;
};

// True when a header value reads as text: tabs, blanks and visible ASCII only.
bool is_header_text(std::string_view value);

}  // namespace platform::http
