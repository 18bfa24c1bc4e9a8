/*
 * Runs an HTTP proxy on a loopback port that lets a browser reach only global addresses and
 * explicitly listed endpoints. One background thread runs the io_context: it accepts connections,
 * and a coroutine for each reads the request head, resolves the host, checks every resulting
 * address, connects and relays bytes both ways. CONNECT requests become tunnels, while plain HTTP
 * requests are rewritten for the origin server. Refused hosts are recorded under a mutex so that
 * other threads can ask for them. Destroying the proxy stops the loop and joins the thread.
 */
#include "ingestion_pipeline/utils/url_text_retrieval/forward_proxy.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/address_policy.hpp"
#include "platform/async/operators.hpp"
#include "platform/log/log.hpp"
#include "platform/text/url.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {

namespace log = platform::log;
using asio::ip::tcp;
using namespace platform::async::operators;

// The context is declared first because the acceptor is built on it and must be destroyed before
// it. The mutex guards the refused list, which the proxy thread appends to while callers copy it.
struct ForwardProxy::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    Options options;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> refused;
};

namespace {

// A head that reaches this size without a blank line ends the read with an error, and the
// connection is dropped unanswered.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Makes operations return the error code as a value, so a broken connection is an ordinary branch
// and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Destination {
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 0;
    bool tunnel = false;       // CONNECT
    std::string request_head;  // plain HTTP: the head to send upstream
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Accepts 1 to 65535 in plain digits. The limit of five characters keeps the sum at 99999 or less,
// so it cannot overflow before the range check.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The request head (up to and including the blank line) as the destination it names.
std::optional<Destination> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    // With a single space the first and last coincide, and the line lacks its method, target or
    // version.
    if (first == std::string_view::npos || first == last) return std::nullopt;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, last - first - 1);
    std::string_view version = line.substr(last + 1);
    Destination out;
    if (method == "CONNECT") {
        // Searched from the right because an IPv6 literal has colons of its own:
        // "[2001:db8::1]:443" splits before 443.
        auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto port = parse_port(target.substr(colon + 1));
        std::string_view host = target.substr(0, colon);
        // The brackets go because the host is later parsed as a bare address.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (!port || host.empty()) return std::nullopt;
        out.host = std::string(host);
        out.port = *port;
        out.tunnel = true;
        return out;
    }
    auto url = platform::text::Url::parse(target);
    // Without CONNECT the target must be an absolute http URL; a bare path names no host to
    // connect to.
    if (!url || url->scheme() != "http" || !url->host()) return std::nullopt;
    std::string host = url->host()->serialized();
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    out.host = std::move(host);
    out.port = url->port().value_or(80);
    // An origin server expects only path and query in the request line, so a target with path /a
    // and query b=1 is sent as "/a?b=1".
    std::string head_out = std::string(method) + " " + url->path() + (url->query() ? "?" + *url->query() : "") + " " +
                           std::string(version) + "\r\n";
    // The hop-by-hop headers are ours to drop; one request per upstream connection.
    std::string_view rest = head.substr(line_end + 2);
    // Copies the remaining headers unchanged except for the dropped ones, and stops at the blank
    // line so that the closing header can be added before a new one.
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (header.empty()) break;
        std::string_view name = header.substr(0, header.find(':'));
        if (iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authorization") || iequals(name, "Connection") ||
            iequals(name, "Keep-Alive"))
            continue;
        head_out.append(header).append("\r\n");
    }
    head_out += "Connection: close\r\n\r\n";
    out.request_head = std::move(head_out);
    return out;
}

// Relays one direction until a read or write fails, and end of stream counts as a failed read.
// Each chunk is written in full before the next read reuses the buffer, so a slow receiver also
// slows the sender.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buffer[16 * 1024];
    for (;;) {
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
        if (read_error) co_return;
        auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer, n), use_tuple);
        if (write_error) co_return;
    }
}

asio::awaitable<std::expected<std::vector<ip::address>, std::string>> resolve(ForwardProxy::State& state,
                                                                               const Destination& destination) {
    boost::system::error_code ec;
    auto literal = ip::make_address(destination.host, ec);
    // A literal address needs no lookup and takes precedence over the resolver from the options.
    if (!ec) co_return std::vector<ip::address>{literal};
    if (state.options.resolve) co_return state.options.resolve(destination.host);
    tcp::resolver resolver(state.io);
    auto [error, results] = co_await resolver.async_resolve(destination.host, std::to_string(destination.port), use_tuple);
    if (error) co_return std::unexpected(error.message());
    std::vector<ip::address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
}

// A listed exception must match both address and port, so allowing one local service opens no
// other port on that host.
bool allowed(const ForwardProxy::State& state, const ip::address& address, std::uint16_t port) {
    if (is_global_address(address)) return true;
    for (const auto& endpoint : state.options.allowed)
        if (endpoint.address() == address && endpoint.port() == port) return true;
    return false;
}

asio::awaitable<void> refuse(tcp::socket& client, const Destination& destination, std::string_view status) {
    // A dropped plain request fails the browser's navigation; a tunnel needs a status.
    if (destination.tunnel) {
        std::string answer = std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(answer), use_tuple);
    }
    // Errors are ignored because the peer may already have gone.
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
}

// Handles one client connection from head to close. The socket belongs to this coroutine, so each
// early return also closes it.
asio::awaitable<void> serve(ForwardProxy::State& state, tcp::socket client) {
    std::string head;
    auto [read_error, head_size] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head, kHeadLimit), "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    // The read may go past the blank line. Those extra bytes, such as the start of a body, are
    // kept and forwarded after the head.
    std::string leftover = head.substr(head_size);
    head.resize(head_size);
    auto destination = parse_head(head);
    if (!destination) {
        co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")), use_tuple);
        co_return;
    }
    auto addresses = co_await resolve(state, *destination);
    if (!addresses || addresses->empty()) {
        log::debug(kTarget, "Browser request to a name that does not resolve",
                  {{"host", destination->host}, {"error", addresses ? std::string("no address") : addresses.error()}});
        co_await refuse(client, *destination, "502 Bad Gateway");
        co_return;
    }
    // Every address has to pass before any connection is tried. A name that resolves to one public
    // and one private address is refused as a whole, since connecting could otherwise fall through
    // to the private one.
    for (const auto& address : *addresses) {
        if (!allowed(state, address, destination->port)) {
            log::warn(kTarget, "Refused browser request to a non-public address",
                      {{"host", destination->host}, {"ip", address.to_string()}});
            {
                // The inner block releases the lock before the next co_await, so it is not held
                // while the coroutine is suspended.
                std::lock_guard lock(state.mutex);
                state.refused.push_back(destination->host);
            }
            co_await refuse(client, *destination, "403 Forbidden");
            co_return;
        }
    }
    std::vector<tcp::endpoint> endpoints;
    // Connects to the very addresses that were checked. Passing the name instead would resolve it
    // again and could give a different answer.
    for (const auto& address : *addresses) endpoints.emplace_back(address, destination->port);
    tcp::socket upstream(state.io);
    auto [connect_error, connected] = co_await asio::async_connect(upstream, endpoints, use_tuple);
    if (connect_error) {
        co_await refuse(client, *destination, "502 Bad Gateway");
        co_return;
    }
    std::string first = destination->tunnel ? std::string() : destination->request_head;
    // The tunnel is confirmed only after the upstream connection exists, so a failed connect can
    // still be answered with 502.
    if (destination->tunnel) {
        auto [e, n] = co_await asio::async_write(
            client, asio::buffer(std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n")), use_tuple);
        if (e) co_return;
    }
    // For a tunnel this is just what the client sent early; for plain HTTP it follows the
    // rewritten head.
    first += leftover;
    if (!first.empty()) {
        auto [e, n] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
        if (e) co_return;
    }
    co_await (pump(client, upstream) || pump(upstream, client));
    boost::system::error_code ignored;
    upstream.close(ignored);
    client.close(ignored);
}

asio::awaitable<void> accept_loop(ForwardProxy::State& state) {
    for (;;) {
        auto [error, socket] = co_await state.acceptor.async_accept(use_tuple);
        if (error) {
            // A closed acceptor ends the loop; after other errors, such as a client that has
            // already gone, accepting goes on.
            if (!state.acceptor.is_open()) co_return;
            continue;
        }
        // Runs beside the other connections on the same thread, so a slow client does not hold up
        // accepting.
        asio::co_spawn(state.io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

std::expected<std::unique_ptr<ForwardProxy>, std::string> ForwardProxy::start(Options options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which port() reports afterwards.
    tcp::endpoint local(ip::address_v4::loopback(), 0);
    state->acceptor.open(local.protocol(), ec);
    if (!ec) state->acceptor.bind(local, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("Unable to start the capture proxy: " + ec.message());
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(state->io, accept_loop(*state), asio::detached);
    // Uses a raw pointer, so the thread does not keep the state alive; the destructor joins it
    // before the state is released.
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    return std::unique_ptr<ForwardProxy>(new ForwardProxy(std::move(state)));
}

// Stopping makes run() return without waiting for open connections. The join must follow, since
// destroying a joinable thread terminates the program.
ForwardProxy::~ForwardProxy() {
    state_->io.stop();
    state_->thread.join();
}

// If the endpoint cannot be read, the result is port 0 and no exception is thrown.
std::uint16_t ForwardProxy::port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

std::string ForwardProxy::address() const { return "127.0.0.1:" + std::to_string(port()); }

// Returns a copy in order of refusal; a host refused twice appears twice.
std::vector<std::string> ForwardProxy::refused_hosts() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

}  // namespace ingestion_pipeline::utils::url_text_retrieval
