#pragma once
// A transport over one ordered, bidirectional message stream (a WebSocket, a child's pipes):
// one reader coroutine hands each message to the inbox, one writer coroutine drains a queue,
// both on one strand of the connection's own I/O thread. The Wire does the framing:
//   void hold();                                        // keep what is written until flush
//   asio::awaitable<std::optional<Error>> flush();
//   asio::awaitable<std::optional<Error>> write(const std::string& message);
//   asio::awaitable<std::expected<std::string_view, Error>> read();  // valid until the next read
//   void close();

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "io_thread.hpp"
#include "resuming_batch.hpp"
#include "transport.hpp"

namespace platform::surreal::detail {

template <class Wire>
class StreamTransport final : public Transport, public std::enable_shared_from_this<StreamTransport<Wire>> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    StreamTransport(std::shared_ptr<IoThread> io, Strand strand, Wire wire, std::shared_ptr<Inbox> inbox)
        : io_(std::move(io)), strand_(std::move(strand)), wire_(std::move(wire)), inbox_(std::move(inbox)) {}

    void start() { asio::co_spawn(strand_, read_loop(this->shared_from_this()), asio::detached); }

    // A stream is never sent again, so idempotence does not matter here. The outbox is shared
    // with the writer under a mutex, so a message sent while the writer runs costs no hop to the
    // strand: under load most sends are only an append. A send from a waiter being resumed
    // starts the writer at the end of its batch, with the batch's other requests.
    void send(std::uint64_t id, std::string message, bool) override {
        std::optional<Error> refused;
        {
            std::lock_guard lock(outbox_mutex_);
            if (closed_) {
                refused = closed_;
            } else {
                outbox_.push_back(std::move(message));
                if (writing_) return;
                writing_ = true;
            }
        }
        if (refused) {
            inbox_->on_failed(id, std::move(*refused));
            return;
        }
        std::move_only_function<void()> start = [self = this->shared_from_this()] {
            asio::co_spawn(self->strand_, write_loop(self), asio::detached);
        };
        if (!ResumingBatch::hold(start)) start();
    }

    void close() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->shut_down(Error::connection("The connection to the database was closed"));
        });
    }

private:
    // Writes until the outbox stays empty, each batch held back by the wire and flushed at once,
    // so a burst of messages costs the connection one write.
    static asio::awaitable<void> write_loop(std::shared_ptr<StreamTransport> self) {
        std::deque<std::string> batch;
        for (;;) {
            {
                std::lock_guard lock(self->outbox_mutex_);
                if (self->outbox_.empty() || self->closed_) {
                    self->writing_ = false;
                    co_return;
                }
                batch.swap(self->outbox_);
            }
            self->wire_.hold();
            for (auto& message : batch) {
                if (auto error = co_await self->wire_.write(message)) {
                    self->shut_down(std::move(*error));
                    co_return;
                }
            }
            if (auto error = co_await self->wire_.flush()) {
                self->shut_down(std::move(*error));
                co_return;
            }
            batch.clear();
        }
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
        {
            std::lock_guard lock(outbox_mutex_);
            if (closed_) return;
            closed_ = error;
            outbox_.clear();  // their waiters fail below, with everyone else's
        }
        wire_.close();
        inbox_->on_closed(std::move(error));
    }

    std::shared_ptr<IoThread> io_;  // first: it outlives the wire's I/O objects
    Strand strand_;
    Wire wire_;
    std::shared_ptr<Inbox> inbox_;
    std::mutex outbox_mutex_;
    // Under outbox_mutex_; closed_ is set once, on the strand, so the strand may read it unlocked.
    std::deque<std::string> outbox_;
    bool writing_ = false;
    std::optional<Error> closed_;
};

// `strand` runs on `io`, and the wire's I/O objects use it.
template <class Wire>
std::shared_ptr<Transport> start_stream_transport(std::shared_ptr<IoThread> io,
                                                  asio::strand<asio::any_io_executor> strand, Wire wire,
                                                  std::shared_ptr<Inbox> inbox) {
    auto transport = std::make_shared<StreamTransport<Wire>>(std::move(io), std::move(strand), std::move(wire),
                                                             std::move(inbox));
    transport->start();
    return transport;
}

}  // namespace platform::surreal::detail
