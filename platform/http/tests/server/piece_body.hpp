#pragma once
// A request body handed out in given pieces, for readers that stream: every split of a body
// can be tried without a socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server/request.hpp"

namespace platform::http::testing {

class PieceBody final : public BodySource {
public:
    explicit PieceBody(std::vector<std::string> pieces, std::optional<std::uint64_t> announced = std::nullopt)
        : pieces_(std::move(pieces)), announced_(announced) {}

    // The text in pieces of `size` bytes.
    static PieceBody split(std::string_view text, std::size_t size) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
        return PieceBody(std::move(pieces));
    }

    asio::awaitable<std::expected<std::string_view, BodyError>> read_chunk() override {
        if (next_ == pieces_.size()) co_return std::string_view();
        co_return std::string_view(pieces_[next_++]);
    }
    std::optional<std::uint64_t> announced_length() const override { return announced_; }
    std::size_t pieces_read() const { return next_; }

private:
    std::vector<std::string> pieces_;
    std::optional<std::uint64_t> announced_;
    std::size_t next_ = 0;
};

// A POST request with the given content type whose body is `body`.
inline std::unique_ptr<Request> multipart_request(std::string content_type, BodySource& body) {
    beast_http::fields headers;
    headers.set(beast_http::field::content_type, content_type);
    auto request = std::make_unique<Request>(beast_http::verb::post, "POST", "/upload", 11, std::move(headers));
    request->attach_body(&body);
    return request;
}

}  // namespace platform::http::testing
