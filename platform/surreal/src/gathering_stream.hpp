#pragma once
// A stream layer under the WebSocket that, while held, keeps what is written and sends it in one
// write when released. A burst of RPC messages then costs one write (one completion through the
// executor) instead of one per message: under a thread pool each completion is a hand-off to
// another thread, and those hand-offs, not the bytes, bound how fast one connection can send.
// Used on one strand only; Beast serialises its own writes above it.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <string>
#include <utility>

namespace platform::surreal::detail {

template <class Next>
class GatheringStream {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // From now on writes are kept until flush().
    void hold() { held_ = true; }
    bool holding() const { return held_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& pieces) {
                if (!held_) {
                    next_.async_write_some(pieces, std::move(handler));
                    return;
                }
                std::size_t size = boost::asio::buffer_size(pieces);
                auto at = kept_.size();
                kept_.resize(at + size);
                boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, size), pieces);
                auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
                boost::asio::post(executor, [handler = std::move(handler), size]() mutable {
                    std::move(handler)(boost::system::error_code{}, size);
                });
            },
            token, buffers);
    }

    // Sends what was kept, and what is written meanwhile, then stops holding.
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [this, started = false](auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
                if (started && ec) {
                    held_ = false;
                    kept_.clear();
                    self.complete(ec);
                    return;
                }
                started = true;
                if (kept_.empty()) {
                    held_ = false;
                    self.complete(boost::system::error_code{});
                    return;
                }
                sending_.swap(kept_);
                kept_.clear();
                // Still held: a control frame Beast writes meanwhile waits behind these bytes.
                boost::asio::async_write(next_, boost::asio::buffer(sending_), std::move(self));
            },
            token, next_);
    }

private:
    Next next_;
    std::string kept_;
    std::string sending_;  // in flight; a member so that its bytes stay put while written
    bool held_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, GatheringStream<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace platform::surreal::detail
