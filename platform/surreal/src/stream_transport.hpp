#pragma once
// A transport over one ordered, bidirectional message stream (a WebSocket, a child's pipes):
// one reader coroutine hands each message to the inbox, one writer coroutine drains a queue,
// both on one strand. The Wire does the framing:
//   asio::awaitable<std::optional<Error>> write(const std::string& message);
//   asio::awaitable<std::expected<std::string_view, Error>> read();  // valid until the next read
//   void close();

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>

#include "transport.hpp"

namespace platform::surreal::detail {

template <class Wire>
class StreamTransport final : public Transport, public std::enable_shared_from_this<StreamTransport<Wire>> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    StreamTransport(Strand strand, Wire wire, std::shared_ptr<Inbox> inbox)
        : strand_(std::move(strand)), wire_(std::move(wire)), inbox_(std::move(inbox)) {}

    void start() { asio::co_spawn(strand_, read_loop(this->shared_from_this()), asio::detached); }

    // A stream is never sent again, so idempotence does not matter here.
    void send(std::uint64_t id, std::string message, bool) override {
        asio::post(strand_, [self = this->shared_from_this(), id, message = std::move(message)]() mutable {
            self->enqueue(id, std::move(message));
        });
    }

    void close() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->shut_down(Error::connection("The connection to the database was closed"));
        });
    }

private:
    void enqueue(std::uint64_t id, std::string message) {
        if (closed_) {
            inbox_->on_failed(id, *closed_);
            return;
        }
        outbox_.push_back(std::move(message));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(strand_, write_loop(this->shared_from_this()), asio::detached);
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<StreamTransport> self) {
        while (!self->outbox_.empty() && !self->closed_) {
            std::string message = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            if (auto error = co_await self->wire_.write(message)) {
                self->shut_down(std::move(*error));
                break;
            }
        }
        self->writing_ = false;
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<StreamTransport> self) {
        while (!self->closed_) {
            auto message = co_await self->wire_.read();
            if (!message) {
                self->shut_down(std::move(message.error()));
                co_return;
            }
            if (auto error = self->inbox_->on_message(*message, std::nullopt)) {
                self->shut_down(std::move(*error));
                co_return;
            }
        }
    }

    void shut_down(Error error) {
        if (closed_) return;
        closed_ = error;
        outbox_.clear();  // their waiters fail below, with everyone else's
        wire_.close();
        inbox_->on_closed(std::move(error));
    }

    Strand strand_;
    Wire wire_;
    std::shared_ptr<Inbox> inbox_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    std::optional<Error> closed_;
};

template <class Wire>
std::shared_ptr<Transport> start_stream_transport(asio::strand<asio::any_io_executor> strand, Wire wire,
                                                  std::shared_ptr<Inbox> inbox) {
    auto transport = std::make_shared<StreamTransport<Wire>>(std::move(strand), std::move(wire), std::move(inbox));
    transport->start();
    return transport;
}

}  // namespace platform::surreal::detail
