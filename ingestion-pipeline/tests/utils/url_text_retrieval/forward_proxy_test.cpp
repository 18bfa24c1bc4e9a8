// The capture proxy on its own: what it forwards, what it refuses, and where it connects.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture_server.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/forward_proxy.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

namespace ip = boost::asio::ip;
using testing::FixtureServer;

// Sends one request to the proxy and reads the answer until the proxy closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 3000) <= 0) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
        // A tunnel stays open; its status line is all these tests need.
        if (request.starts_with("CONNECT") && answer.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    return answer;
}

ForwardProxy::Resolve names(std::map<std::string, std::string> table) {
    return [table = std::move(table)](const std::string& host) -> std::expected<std::vector<ip::address>, std::string> {
        auto it = table.find(host);
        if (it == table.end()) return std::unexpected(std::string("unknown name"));
        return std::vector<ip::address>{ip::make_address(it->second)};
    };
}

TEST(CaptureProxy, forwards_a_request_to_an_allowed_endpoint_in_origin_form) {
    FixtureServer server;
    server.page("/page?x=1", "<p>hi</p>");
    auto proxy = ForwardProxy::start({{server.endpoint()}, {}});
    ASSERT_TRUE(proxy) << proxy.error();
    auto answer = exchange((*proxy)->port(), "GET " + server.url("/page?x=1") +
                                                 " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos);
    EXPECT_NE(answer.find("<p>hi</p>"), std::string::npos);
    ASSERT_EQ(server.request_lines().size(), 1u);
    EXPECT_EQ(server.request_lines()[0], "GET /page?x=1 HTTP/1.1");
    EXPECT_TRUE((*proxy)->refused_hosts().empty());
}

TEST(CaptureProxy, refuses_loopback_endpoints_that_are_not_allowed) {
    FixtureServer allowed, other;
    auto proxy = ForwardProxy::start({{allowed.endpoint()}, {}});
    ASSERT_TRUE(proxy);
    auto plain = exchange((*proxy)->port(), "GET " + other.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(plain, "");  // dropped, so the browser's load fails
    auto tunnel = exchange((*proxy)->port(), "CONNECT 127.0.0.1:" + std::to_string(other.endpoint().port()) +
                                                 " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 403")) << tunnel;
    EXPECT_EQ(other.requests(), 0);
    EXPECT_EQ((*proxy)->refused_hosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST(CaptureProxy, refuses_a_name_that_resolves_to_a_private_address) {
    auto proxy = ForwardProxy::start({{}, names({{"intranet.example", "10.20.30.40"}, {"mixed.example", "192.168.1.1"}})});
    ASSERT_TRUE(proxy);
    auto tunnel = exchange((*proxy)->port(), "CONNECT intranet.example:443 HTTP/1.1\r\nHost: intranet.example:443\r\n\r\n");
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 403")) << tunnel;
    EXPECT_EQ(exchange((*proxy)->port(), "GET http://mixed.example/ HTTP/1.1\r\nHost: mixed.example\r\n\r\n"), "");
    EXPECT_EQ((*proxy)->refused_hosts(), (std::vector<std::string>{"intranet.example", "mixed.example"}));
}

TEST(CaptureProxy, checks_names_the_system_resolves_to_loopback) {
    // Every system resolver names "localhost" a loopback address.
    FixtureServer server;
    auto proxy = ForwardProxy::start({});
    ASSERT_TRUE(proxy);
    auto port = std::to_string(server.endpoint().port());
    EXPECT_EQ(exchange((*proxy)->port(), "GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n"), "");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ((*proxy)->refused_hosts(), (std::vector<std::string>{"localhost"}));
}

TEST(CaptureProxy, connects_to_the_address_it_checked_not_to_a_new_resolution) {
    FixtureServer server;
    server.page("/", "checked");
    int resolutions = 0;
    ForwardProxy::Resolve rebinding = [&](const std::string&) -> std::expected<std::vector<ip::address>, std::string> {
        // The first answer is the allowed fixture; any later one would be a private address.
        return std::vector<ip::address>{ip::make_address(resolutions++ == 0 ? "127.0.0.1" : "10.0.0.1")};
    };
    auto proxy = ForwardProxy::start({{server.endpoint()}, rebinding});
    ASSERT_TRUE(proxy);
    auto answer = exchange((*proxy)->port(), "GET http://rebind.example:" + std::to_string(server.endpoint().port()) +
                                                 "/ HTTP/1.1\r\nHost: rebind.example\r\n\r\n");
    EXPECT_NE(answer.find("checked"), std::string::npos);
    EXPECT_EQ(resolutions, 1);
}

TEST(CaptureProxy, answers_a_malformed_request_with_400) {
    auto proxy = ForwardProxy::start({});
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(exchange((*proxy)->port(), "GET /relative HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
