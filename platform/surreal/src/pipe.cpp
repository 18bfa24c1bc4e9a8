// memory: a child `dbhost --stdio` and framed CBOR over its pipes, each message a 4-byte
// big-endian length and one CBOR RPC message, in both directions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <array>
#include <string_view>
#include <utility>

#include "child_process.hpp"
#include "stream_transport.hpp"

namespace platform::surreal::detail {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Descriptor = asio::posix::stream_descriptor;

// End of file means the other end of the pipe was closed; other codes keep the system's own text.
Error host_gone(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error::connection("The embedded database host exited");
    return Error::connection("The pipe to the embedded database host broke: " + ec.message());
}

// Owns both pipe ends and the child process together, so that destroying the wire closes the pipes
// and reaps the child.
struct PipeWire {
    PipeWire(std::unique_ptr<Descriptor> to, std::unique_ptr<Descriptor> from, pid_t child)
        : to_child(std::move(to)), from_child(std::move(from)), pid(child) {}
    // The source is left with pid -1, which makes its close() return at once: it neither reaps the
    // child the new wire owns nor touches its own descriptors, now null.
    PipeWire(PipeWire&& other) noexcept
        : to_child(std::move(other.to_child)), from_child(std::move(other.from_child)),
          pid(std::exchange(other.pid, -1)) {}
    PipeWire& operator=(PipeWire&&) = delete;
    ~PipeWire() { close(); }

    std::unique_ptr<Descriptor> to_child;
    std::unique_ptr<Descriptor> from_child;
    pid_t pid = -1;
    // Backs the view that read() returns, so the next read invalidates that view.
    std::string buffer;

    // Appends to out, so several messages can be framed into one buffer. A refused message leaves
    // out unchanged.
    std::optional<Error> frame(std::string& out, std::string_view message) {
        if (message.size() > 0xFFFF'FFFFu) return Error::protocol("A request is too large for the pipe");
        const auto n = static_cast<std::uint32_t>(message.size());
        // Lossless after the check above; 300 bytes is 0x0000012C and goes out as 00 00 01 2C.
        const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
        out.append(head, 4);
        out.append(message);
        return std::nullopt;
    }

    asio::awaitable<std::optional<Error>> write(std::string_view bytes) {
        // Completes once all bytes are written or an error occurs. The bytes are not copied and
        // must stay alive until then.
        auto [ec, written] = co_await asio::async_write(*to_child, asio::buffer(bytes.data(), bytes.size()), kTuple);
        if (ec) co_return host_gone(ec);
        co_return std::nullopt;
    }

    asio::awaitable<std::expected<Received, Error>> read() {
        std::array<unsigned char, 4> head;
        auto [head_ec, got] = co_await asio::async_read(*from_child, asio::buffer(head), kTuple);
        if (head_ec) co_return std::unexpected(host_gone(head_ec));
        // The head is unsigned, so bytes from 0x80 up are not sign-extended; 00 00 01 2C gives 1 *
        // 256 + 44 = 300.
        std::size_t n = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3];
        // Checked before the buffer grows, or a corrupt head could ask for almost 4 GiB.
        if (n > kMaxMessageBytes)
            co_return std::unexpected(
                Error::protocol(fmt::format("The embedded database host sent a frame of {} bytes", n)));
        buffer.resize(n);
        auto [body_ec, body] = co_await asio::async_read(*from_child, asio::buffer(buffer), kTuple);
        if (body_ec) co_return std::unexpected(host_gone(body_ec));
        Received received;
        received.messages.emplace_back(buffer);
        co_return received;
    }

    void close() {
        // A pid of -1 marks a wire already closed or moved from, which makes a second close()
        // harmless.
        if (pid < 0) return;
        boost::system::error_code ec;
        to_child->close(ec);  // the host exits when its input ends
        from_child->close(ec);
        reap_child(pid);
        pid = -1;
    }
};

}  // namespace

asio::awaitable<Connected> connect_pipe(std::shared_ptr<IoThread> io, const Credentials& root,
                                        std::shared_ptr<Inbox> inbox, const ClientOptions&) {
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole
    // program; the failed write is reported as an error instead.
    ::signal(SIGPIPE, SIG_IGN);
    std::string program = dbhost_program();
    // Credentials travel in the environment: the command line is visible to every user.
    auto child = spawn_child(program, {"--stdio"},
                             {{"SURREALDB_USERNAME", root.user}, {"SURREALDB_PASSWORD", root.pass}});
    if (!child) co_return std::unexpected(child.error());
    // Taken from io before the last line moves io away; both descriptors share this strand.
    auto strand = asio::make_strand(io->executor());
    // From here on the wire owns the child, and its destructor cleans up if starting the transport
    // throws.
    PipeWire wire(std::make_unique<Descriptor>(strand, child->to_child),
                  std::make_unique<Descriptor>(strand, child->from_child), child->pid);
    co_return start_stream_transport(std::move(io), strand, std::move(wire), std::move(inbox));
}

}  // namespace platform::surreal::detail
