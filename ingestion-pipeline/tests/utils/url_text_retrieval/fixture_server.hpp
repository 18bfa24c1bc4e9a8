#pragma once
// A loopback HTTP server for capture tests: fixed answers by path, one request per connection,
// and a count of the requests it saw.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace ingestion_pipeline::testing {

class FixtureServer {
public:
    // `ip` is any loopback address ("127.0.0.1", "127.0.0.2").
    explicit FixtureServer(const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = boost::asio::ip::make_address_v4(ip).to_uint();
        address.sin_addr.s_addr = htonl(address.sin_addr.s_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("fixture server cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        endpoint_ = {boost::asio::ip::make_address_v4(ip), ntohs(address.sin_port)};
        thread_ = std::thread([this] { serve(); });
    }
    ~FixtureServer() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }

    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    std::string url(const std::string& path) const {
        return "http://" + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()) + path;
    }
    // A whole HTTP answer for a path.
    void answer(const std::string& path, std::string response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }
    void page(const std::string& path, const std::string& html) {
        answer(path, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html);
    }
    void redirect(const std::string& path, const std::string& location) {
        answer(path, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    int requests() const { return requests_; }
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd wanted{fd_, POLLIN, 0};
            if (::poll(&wanted, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string head;
            char chunk[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0) break;
                ssize_t n = ::read(client, chunk, sizeof chunk);
                if (n <= 0) break;
                head.append(chunk, static_cast<std::size_t>(n));
            }
            ++requests_;
            std::string line = head.substr(0, head.find("\r\n"));
            std::string path = line.substr(line.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
                if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
            }
            std::string_view rest = response;
            while (!rest.empty()) {
                ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    int fd_ = -1;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> routes_;
    std::vector<std::string> lines_;
};

}  // namespace ingestion_pipeline::testing
