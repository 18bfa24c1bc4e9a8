// The connection over raw sockets: framing refusals, time-outs, draining and the connection cap.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

// Counts the requests that reach a handler, so a smuggled request shows up.
struct Served {
    // Atomic because handlers count on the server's side while the test thread reads.
    std::atomic<int> count{0};
};

// "/echo" reads the body and "/ignore" answers without touching it, which leaves the unread bytes
// for the connection to deal with. Both count on entry, before any body read, so a request whose
// body later fails is still counted. The handlers share ownership of the counter with the test.
Router framing_routes(std::shared_ptr<Served> served) {
    Router app;
    auto echo = [served](Request& request) -> asio::awaitable<Response> {
        ++served->count;
        auto body = co_await request.read_body();
        if (!body) co_return Response::text(beast_http::status::bad_request, body.error().reason);
        co_return Response::text(beast_http::status::ok, "got " + *body);
    };
    app.post("/echo", echo);
    app.get("/echo", echo);
    app.post("/ignore", [served](Request&) -> asio::awaitable<Response> {
        ++served->count;
        co_return Response::text(beast_http::status::ok, "ignored");
    });
    return app;
}

// Sends the bytes as they are, past the client's own request writer, so that malformed requests
// reach the server unchanged. asio::write repeats until all bytes are out and throws on an error.
void write_raw(TestClient& client, std::string_view bytes) {
    asio::write(client.socket(), asio::buffer(bytes.data(), bytes.size()));
}

// Everything the server sends until it closes (or 5 s pass).
std::string read_to_end(TestClient& client) {
    std::string out;
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        auto n = client.socket().read_some(asio::buffer(buffer), ec);
        out.append(buffer, n);
        // A clean close and a reset both arrive as an error and end the loop; what came before is
        // kept.
        if (ec) break;
    }
    return out;
}

struct RawCase {
    const char* name;
    std::string request;
    const char* status_line;  // the first line of the only answer
    int handled;              // requests that reached the handler
};

// When the length of a body is in doubt, bytes meant as body could be taken for a further request.
// In the first case the coding is gzip with no final chunked, so the server cannot tell where the
// body ends, and the "GET /echo" behind it must be neither answered nor counted. The only way out
// is one error answer and a close.
TEST(Connection, refuses_requests_whose_framing_is_unsure_and_closes) {
    // The value alone is 16,384 bytes, which takes the head past the server's header limit and
    // draws a 431.
    const std::string big_value(16 * 1024, 'v');
    const RawCase cases[] = {
        {"gzip transfer coding, smuggled request in the body",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request", 0},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", 0},
        {"chunked then another field line",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", 0},
        {"empty transfer encoding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n",
         "HTTP/1.1 400 Bad Request", 0},
        {"transfer encoding with content length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", 0},
        {"a coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", 0},
        {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"bad header line", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"head above the header limit",
         "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big_value + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter and server for each case keep one case's requests out of the next one's
        // count.
        auto served = std::make_shared<Served>();
        TestServer server(framing_routes(served));
        TestClient client(server.port());
        write_raw(client, c.request);
        auto answer = read_to_end(client);  // ends because the server closes
        // Takes the text up to the first line break. If there is none, the whole answer is
        // compared, so an empty answer fails too.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        // The search starts at position 1 to step over the first status line, so a match means
        // that a second response followed.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_EQ(served->count.load(), c.handled);
    }
}

// In the first case the chunks of 3 and 2 bytes join to "abcde", and the zero chunk ends the body.
// The last case has neither body nor Host, which HTTP/1.0 permits, so the echo is just "got ".
TEST(Connection, serves_the_framings_it_can_read) {
    struct Case { const char* name; const char* request; const char* body; };
    const Case cases[] = {
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "got abcde"},
        {"chunked in any case", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         "got z"},
        {"content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz", "got xyz"},
        {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", "got "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = std::make_shared<Served>();
        TestServer server(framing_routes(served));
        TestClient client(server.port());
        write_raw(client, c.request);
        // Reads a single response by its framing; these connections may stay open, so waiting for
        // the close could take long.
        auto reply = client.read();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(Connection, drains_a_small_unread_body_and_serves_the_next_request) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served));
    TestClient client(server.port());
    // Both requests go out in one write. If the five bytes "hello" were not taken off the stream
    // after the first answer, the next request line would begin "helloGET".
    write_raw(client, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = client.read();
    EXPECT_EQ(first.body, "ignored");
    EXPECT_TRUE(first.keep_alive);
    auto second = client.read();
    EXPECT_EQ(second.body, "got ");
    EXPECT_EQ(served->count.load(), 2);
}

TEST(Connection, closes_after_answering_when_the_unread_body_is_large) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served));
    TestClient client(server.port());
    const std::size_t size = 1 << 20;
    write_raw(client, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    // Only 64 KiB of the promised 1 MiB is sent, so 983,040 bytes do not arrive. A server that
    // waited for the full body before answering would get stuck here.
    write_raw(client, std::string(64 * 1024, 'x'));
    auto reply = client.read();
    EXPECT_EQ(reply.body, "ignored");
    // The rest of the body is still owed on this connection, so it cannot carry another request
    // and the answer must say that it closes.
    EXPECT_FALSE(reply.keep_alive);
}

// A client that sends Expect: 100-continue holds its body back until it is told to go on. The
// handler does not ask for the body, so the final answer must come without the interim one. The
// ten bytes may or may not follow, so the server closes, and that is what ends read_to_end.
TEST(Connection, answers_without_continue_when_the_handler_leaves_an_expected_body) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served));
    TestClient client(server.port());
    write_raw(client, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto answer = read_to_end(client);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(answer.find("ignored"), std::string::npos);
}

TEST(Connection, closes_an_idle_keep_alive_connection_after_the_idle_timeout) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served), ServeOptions{.idle_timeout = 1s});
    TestClient client(server.port());
    EXPECT_EQ(client.get("/echo").status, 200u);
    // The clock starts after the first answer, so it measures idle time alone. The bound of 4 s
    // leaves slack over the 1 s timeout.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(Connection, closes_a_connection_whose_head_never_completes) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served), ServeOptions{.idle_timeout = 1s});
    TestClient client(server.port());
    // The 20 bytes sent at 300 ms intervals would take 6 s, far beyond the 1 s timeout. A timer
    // restarted by each byte would not fire in that time; one for the whole head does so after
    // about four bytes.
    auto started = std::chrono::steady_clock::now();
    // One byte every 300 ms: each read makes progress, the head as a whole does not arrive.
    for (char c : std::string_view("GET /echo HTTP/1.1\r\n")) {
        boost::system::error_code ec;
        asio::write(client.socket(), asio::buffer(&c, 1), ec);
        // A failed write means the server has already closed the connection, which is the outcome
        // wanted.
        if (ec) break;
        std::this_thread::sleep_for(300ms);
        // Gives up after 3 s, which leaves room for the close to be seen before the 4 s check.
        if (std::chrono::steady_clock::now() - started > 3s) break;
    }
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(served->count.load(), 0);
}

TEST(Connection, a_body_dripped_slower_than_its_deadline_loses_the_connection) {
    auto served = std::make_shared<Served>();
    // The two timeouts are set far apart so that the time taken shows which one fired: about 1 s
    // for the body deadline, 5 s for the idle one.
    TestServer server(framing_routes(served), ServeOptions{.idle_timeout = 5s, .body_timeout = 1s});
    TestClient client(server.port());
    auto started = std::chrono::steady_clock::now();
    write_raw(client, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    // Each byte comes well within the idle timeout; the whole body never does.
    std::atomic<bool> stop{false};
    // Writing needs its own thread because read_to_end blocks this one. Sixteen bytes at 250 ms
    // intervals last about 4 s and fall well short of the promised 100.
    std::thread drip([&] {
        for (int i = 0; i < 16 && !stop; ++i) {
            boost::system::error_code ec;
            asio::write(client.socket(), asio::buffer("x", 1), ec);
            if (ec) return;
            std::this_thread::sleep_for(250ms);
        }
    });
    auto answer = read_to_end(client);
    auto took = std::chrono::steady_clock::now() - started;
    // The thread uses locals of this test, so it is told to stop and joined before they go out of
    // scope.
    stop = true;
    drip.join();
    EXPECT_EQ(answer.find("got "), std::string::npos) << answer;
    EXPECT_LT(took, 2500ms);
    // The handler was entered and counted before it began to wait for the body, hence one and not
    // zero.
    EXPECT_EQ(served->count.load(), 1);
}

TEST(Connection, holds_new_connections_back_while_the_cap_is_reached) {
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served), ServeOptions{.max_connections = 2});
    TestClient first(server.port());
    TestClient second(server.port());
    // An answered request proves that the server has taken the connection in. Both then stay open
    // and fill the two places.
    EXPECT_EQ(first.get("/echo").status, 200u);
    EXPECT_EQ(second.get("/echo").status, 200u);

    TestClient third(server.port());  // completes in the kernel's backlog
    third.write(beast_http::verb::get, "/echo", {}, {});
    // Gives the server time to serve the third request, if it were going to, before the count is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(served->count.load(), 2) << "served beyond the cap";

    // Closing one connection frees a place; the third is then accepted, and the request it sent
    // earlier is served.
    first.close();
    auto reply = third.read();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(served->count.load(), 3);
}

// Resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The second number in statm is the resident set, counted in pages; the first, the total size,
    // is read just to get past it. With 4,096-byte pages, 2,500 resident pages make 10,240,000
    // bytes.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens a loopback connection and sends part of a head; the descriptor, or -1.
int half_open(std::uint16_t port, std::string_view partial_head) {
    // The descriptor is plain and has no owner object, so the caller must close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of ending the process with SIGPIPE.
    // The result does not matter, as the head is meant to be incomplete anyway.
    [[maybe_unused]] auto sent = ::send(fd, partial_head.data(), partial_head.size(), MSG_NOSIGNAL);
    return fd;
}

// Measures memory three times: after one ordinary request, with the crowd connected, and after the
// crowd has gone. The judgement rests on how much of the growth is returned, not on a fixed final
// size.
TEST(Connection, memory_returns_to_idle_after_a_crowd_of_half_open_connections) {
    constexpr std::size_t kCrowd = 2000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Server and clients share this process, so each connection takes two descriptors: the crowd
    // of 2,000 needs 4,000, plus 100 to spare.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * kCrowd + 100)
        GTEST_SKIP() << "the descriptor limit is too low for a crowd of " << kCrowd;
    auto served = std::make_shared<Served>();
    TestServer server(framing_routes(served));
    {
        // One served request makes one-time allocations happen now, so that they count as idle
        // memory and not as the crowd's. The block closes the connection before the measurement.
        TestClient warm(server.port());
        EXPECT_EQ(warm.get("/echo").status, 200u);
    }
    std::this_thread::sleep_for(100ms);
    const std::size_t idle = resident_bytes();

    // The blank line that ends a head is left out, so the server has to hold these 6,000-odd bytes
    // for each connection. For 2,000 connections that is over 12 million bytes, above the 8 MiB
    // the test asks for.
    const std::string partial = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(6000, 'f');
    std::vector<int> crowd;
    for (std::size_t i = 0; i < kCrowd; ++i) {
        int fd = half_open(server.port(), partial);
        if (fd >= 0) crowd.push_back(fd);
    }
    // The server takes the crowd in at its own pace: wait until its memory stops growing.
    std::size_t crowded = resident_bytes();
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        auto now = resident_bytes();
        // Growth below 256 KiB in 200 ms counts as settled, but only once memory is 8 MiB above
        // idle; otherwise the loop could stop before the server had begun to take the crowd in.
        if (now < crowded + 256 * 1024 && now > idle + 8 * 1024 * 1024) break;
        crowded = std::max(crowded, now);
    }
    for (int fd : crowd) ::close(fd);

    // The server must still answer after the crowd has left.
    TestClient after(server.port());
    EXPECT_EQ(after.get("/echo").status, 200u);
    std::size_t settled = resident_bytes();
    // True once less than a third of the growth remains: with 20 MiB idle and 50 MiB crowded,
    // settled must drop below 30 MiB. The first comparison comes before the subtraction because
    // these are unsigned values, and a settled size below idle would wrap to a huge number.
    auto given_back = [&] { return settled < idle || settled - idle < (crowded - idle) / 3; };
    // The server notices the closed sockets in its own time, so memory is polled for up to 5 s.
    for (auto until = std::chrono::steady_clock::now() + 5s; !given_back() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        settled = resident_bytes();
    }
    EXPECT_GT(crowded, idle + 8 * 1024 * 1024) << "the crowd did not cost memory: the test shows nothing";
    // The event loop keeps a small record per socket it has seen at once, so not every byte comes
    // back; the buffers and frames of the crowd do.
    EXPECT_TRUE(given_back())
        << "idle " << idle / 1024 << " KiB, crowded " << crowded / 1024 << " KiB, settled " << settled / 1024 << " KiB";
}

TEST(Connection, the_default_cap_stays_below_the_descriptor_limit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    auto cap = default_max_connections();
    EXPECT_GT(cap, 0u);
    // An unlimited descriptor count gives no bound to compare with, so then the cap need only be
    // above zero.
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LT(cap, static_cast<std::size_t>(limit.rlim_cur));
    }
}

}  // namespace
}  // namespace platform::http::testing
