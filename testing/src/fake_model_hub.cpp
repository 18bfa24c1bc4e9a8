/*
 * Serves registered files over HTTP from a single-threaded io_context, one request per connection.
 * The accept loop starts a coroutine for each connection, which records the target, looks the file
 * up and sends a 404, a redirect or the bytes. A redirected client comes back with the same path
 * behind a prefix, and that second request is recorded too. Test threads share only the file map
 * and the request list with the server, both under the mutex.
 */
#include "testing/fake_model_hub.hpp"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each byte becomes two digits, so the 32-byte digest gives 64 characters. snprintf also writes a
// NUL after each pair; the next pair overwrites it, and the last one lands on the string's own
// terminator.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) std::snprintf(hex.data() + i * 2, 3, "%02x", digest[i]);
    return hex;
}

// Both digests are taken before the content is moved away. The prefix makes the second one differ
// from the true checksum.
HubFile HubFile::checked(std::string content) {
    auto sum = sha256_hex(content);
    auto cdn_etag = sha256_hex("cdn copy of " + content);
    return {std::move(content), std::move(sum), false, std::move(cdn_etag)};
}

struct FakeModelHub::State {
    // The io_context comes before the acceptor because the acceptor is built on it and must be
    // destroyed first.
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, HubFile, std::less<>> files;
    std::vector<std::string> requests;

    asio::awaitable<void> answer(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string target(request.target());
        constexpr std::string_view kCdn = "/cdn";
        // The prefix is cut off for the lookup: /cdn/a/b/resolve/main/x.bin finds the file kept as
        // /a/b/resolve/main/x.bin. The rest must match whole, so a target with a query gets a 404.
        const bool from_cdn = target.starts_with(kCdn);
        std::optional<HubFile> file;
        {
            // The file is copied out and the lock released before the coroutine suspends, so a
            // slow client does not block serve(), and replacing the file does not disturb an
            // answer under way.
            std::lock_guard lock(mutex);
            requests.push_back(target);
            auto key = from_cdn ? target.substr(kCdn.size()) : target;
            if (auto found = files.find(key); found != files.end()) file = found->second;
        }
        std::string head;
        std::string_view body;
        if (!file) {
            head = "HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\nConnection: close\r\n\r\n";
            body = "Entry not found";
        } else if (!from_cdn && !file->sha256.empty()) {
            head = "HTTP/1.1 302 Found\r\nLocation: " + std::string(kCdn) + target + "\r\nX-Linked-Etag: \"" +
                   file->sha256 + "\"\r\nX-Linked-Size: " + std::to_string(file->content.size()) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            // The announced length is that of the whole content even when the body is cut: for 10
            // bytes with cut_short it says 10 and 5 follow before the close.
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                   std::to_string(file->content.size()) + "\r\n";
            if (from_cdn && !file->cdn_etag.empty()) head += "ETag: \"" + file->cdn_etag + "\"\r\n";
            head += "Connection: close\r\n\r\n";
            body = file->content;
            if (file->cut_short) body = body.substr(0, body.size() / 2);
        }
        head.append(body);
        co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // A failed accept ends the loop, and no further connections are taken.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, answer(std::move(socket)), asio::detached);
        }
    }
};

// The loop is spawned before the thread starts, since run() returns at once when it has no work.
FakeModelHub::FakeModelHub() : state_(std::make_unique<State>()) {
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// Stopping abandons answers still under way; the join keeps the state alive until the thread has
// left run().
FakeModelHub::~FakeModelHub() {
    state_->io.stop();
    state_->thread.join();
}

std::string FakeModelHub::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

// The revision is fixed to "main", and serving the same path again replaces the file.
void FakeModelHub::serve(std::string_view repository, std::string_view path, HubFile file) {
    std::lock_guard lock(state_->mutex);
    state_->files["/" + std::string(repository) + "/resolve/main/" + std::string(path)] = std::move(file);
}

std::vector<std::string> FakeModelHub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace testing
