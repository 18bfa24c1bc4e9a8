#pragma once
// A transport over one ordered, bidirectional message stream (a WebSocket, a child's pipes):
// one reader coroutine hands what each read brought to the inbox, one writer coroutine sends
// what the outbox gathered, both on one strand of the connection's own I/O thread. The Wire does
// the framing:
//   // Appends one message, framed; called under the outbox's lock from any thread.
//   std::optional<Error> frame(std::string& out, std::string_view message);
//   asio::awaitable<std::optional<Error>> write(std::string_view bytes);
//   asio::awaitable<std::expected<Received, Error>> read();  // its views are valid until the next read
//   void close();

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <mutex>
#include <string>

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

    // A stream is never sent again, so idempotence does not matter here. The sender frames its
    // message into the outbox itself, under the outbox's lock: a message sent while the writer
    // runs costs no hop to the strand, and the connection's thread frees nothing the senders
    // allocated. A send from a waiter being resumed starts the writer at the end of its batch,
    // with the batch's other requests.
    void send(std::uint64_t id, std::string message, bool) override {
        std::optional<Error> refused;
        {
            std::lock_guard lock(outbox_mutex_);
            if (closed_) {
                refused = closed_;
            } else if (auto unframed = wire_.frame(outbox_, message)) {
                refused = std::move(unframed);
            } else {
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
    // Writes until the outbox stays empty, all it gathered in one write, so a burst of messages
    // costs the connection one write. The two buffers take turns and keep their room. Once the
    // transport is closed only a farewell still goes out (a close answering the peer's), and
    // then the writer closes the wire.
    static asio::awaitable<void> write_loop(std::shared_ptr<StreamTransport> self) {
        constexpr std::size_t kIdleBytes = 1 << 20;  // a buffer grown past this is let go after use
        for (;;) {
            {
                std::lock_guard lock(self->outbox_mutex_);
                if (self->outbox_.empty()) {
                    self->writing_ = false;
                    if (!self->closed_) co_return;
                } else {
                    self->outbox_.swap(self->sending_);
                }
            }
            if (self->sending_.empty()) {
                self->wire_.close();
                co_return;
            }
            auto error = co_await self->wire_.write(self->sending_);
            self->sending_.clear();
            if (self->sending_.capacity() > kIdleBytes) std::string().swap(self->sending_);
            if (error) {
                self->shut_down(std::move(*error));
                std::lock_guard lock(self->outbox_mutex_);
                self->outbox_.clear();  // the wire is broken: nothing more can go out
            }
        }
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<StreamTransport> self) {
        while (!self->closed_) {
            auto received = co_await self->wire_.read();
            if (!received) {
                self->shut_down(std::move(received.error()));
                co_return;
            }
            if (auto error = self->inbox_->on_messages(received->messages)) {
                self->shut_down(std::move(*error));
                co_return;
            }
            if (received->closed) {
                self->shut_down(Error::connection("The database closed the connection"),
                                std::move(received->replies));
                co_return;
            }
            if (!received->replies.empty()) self->reply(std::move(received->replies));
        }
    }

    // Sends control replies of the wire's own (pongs), framed already, beside the messages.
    void reply(std::string replies) {
        {
            std::lock_guard lock(outbox_mutex_);
            if (closed_) return;
            outbox_ += replies;
            if (writing_) return;
            writing_ = true;
        }
        asio::co_spawn(strand_, write_loop(this->shared_from_this()), asio::detached);
    }

    // Fails every waiter and closes the wire at once, or, with a `farewell` to send, once the
    // writer has sent it.
    void shut_down(Error error, std::string farewell = {}) {
        bool close_now = false;
        bool start_writer = false;
        {
            std::lock_guard lock(outbox_mutex_);
            if (closed_) return;
            closed_ = error;
            outbox_ = std::move(farewell);  // the requests' waiters fail below, with everyone else's
            close_now = outbox_.empty();
            if (!close_now && !writing_) start_writer = writing_ = true;
        }
        if (close_now) wire_.close();
        if (start_writer) asio::co_spawn(strand_, write_loop(this->shared_from_this()), asio::detached);
        inbox_->on_closed(std::move(error));
    }

    std::shared_ptr<IoThread> io_;  // first: it outlives the wire's I/O objects
    Strand strand_;
    Wire wire_;
    std::shared_ptr<Inbox> inbox_;
    std::mutex outbox_mutex_;
    // Under outbox_mutex_; closed_ is set once, on the strand, so the strand may read it unlocked.
    std::string outbox_;  // framed
    std::string sending_;  // the writer's, on the strand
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
