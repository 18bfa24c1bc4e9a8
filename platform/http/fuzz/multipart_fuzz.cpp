// Arbitrary bytes as a multipart/form-data body (boundary "XyZ"), handed to the reader in pieces
// whose size the input's first byte chooses. However it is cut, the reading must see the same
// parts, or refuse it in the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/multipart.hpp"
#include "testing/fuzz_input.hpp"
#include "testing/run_sync.hpp"

namespace {

namespace http = platform::http;
namespace asio = boost::asio;

// Serves a body as fixed-size pieces, so the reader meets its boundaries and part heads cut at
// different places.
class Pieces final : public http::BodySource {
public:
    // The size must be above 0, or the loop would never advance on a non-empty body. The last
    // piece holds the remainder: 10 bytes at size 4 give 4, 4 and 2.
    Pieces(std::string_view body, std::size_t size) {
        for (std::size_t at = 0; at < body.size(); at += size) pieces_.emplace_back(body.substr(at, size));
    }
    asio::awaitable<std::expected<std::string_view, http::BodyError>> read_chunk() override {
        // An empty view marks the end of the body. No stored piece is empty, so none can be
        // mistaken for it.
        if (next_ == pieces_.size()) co_return std::string_view();
        co_return std::string_view(pieces_[next_++]);
    }
    std::optional<std::uint64_t> announced_length() const override { return std::nullopt; }

private:
    // Filled only by the constructor, so the views handed out stay valid as long as this source
    // lives.
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
};

// Joins a part's data into one string, which hides where the pieces were cut and lets two readings
// be compared.
class Collect final : public http::PartSink {
public:
    // Opens a fresh entry after the head line; write and finish then append to whichever entry is
    // last.
    explicit Collect(std::vector<std::string>& parts) : parts_(parts) { parts_.emplace_back(); }
    asio::awaitable<std::expected<void, http::Response>> write(std::string_view piece) override {
        parts_.back().append(piece);
        co_return std::expected<void, http::Response>{};
    }
    asio::awaitable<std::expected<void, http::Response>> finish() override {
        // Tells a completed part from one broken off: data "hi" ends as "hi|end", or stays "hi" if
        // finish never runs.
        parts_.back().append("|end");
        co_return std::expected<void, http::Response>{};
    }

private:
    std::vector<std::string>& parts_;
};

// One line per part seen (its head, then its data), and the refusal's status and text if any.
std::vector<std::string> read(std::string_view body, std::size_t piece) {
    return ::testing::run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
        Pieces source(body, piece);
        http::beast_http::fields headers;
        headers.set(http::beast_http::field::content_type, "multipart/form-data; boundary=XyZ");
        http::Request request(http::beast_http::verb::post, "POST", "/upload", 11, std::move(headers));
        request.attach_body(&source);
        std::vector<std::string> parts;
        auto done = co_await http::read_multipart(request, [&](const http::PartHead& head) -> std::unique_ptr<http::PartSink> {
            parts.push_back(head.name.value_or("-") + "|" + head.file_name.value_or("-") + "|" +
                            head.content_type.value_or("-"));
            // A part of this name gets no sink, so only its head line is recorded.
            if (head.name == "skipped") return nullptr;
            return std::make_unique<Collect>(parts);
        });
        // Parts seen before a refusal stay in the list, so they are compared too.
        if (!done) {
            parts.push_back("refused " + std::to_string(static_cast<unsigned>(done.error().status())) + " " +
                            std::string(done.error().fixed_body().value_or("")));
        }
        co_return parts;
    }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ::testing::pieced_input(data, size, 32);
    // A piece size one above the body's length delivers it whole, and is still above 0 for an
    // empty body.
    if (input && read(input->body, input->body.size() + 1) != read(input->body, input->piece)) std::abort();
    return 0;
}
