#pragma once
// Fake database peers for the transport tests: a loopback server speaking WebSocket and HTTP,
// and the same test binary started as a fake `dbhost --stdio`. They answer a few methods:
//   ping, version, use             as a server would
//   signin [{user, pass}]          a token when they match the expected root, else the
//                                  server's authentication error
//   query [text, params]           an OK entry whose result echoes params, then an ERR entry
//   echo [value, delay_ms]         value, after the delay (so answers come out of order)
//   silent                         no answer
//   wrong_id                       an answer under another id
//   garbage                        bytes that are not CBOR
//   bad_text                       an answer whose result is a text that is not UTF-8
//   hang_up                        closes the connection (the fake host exits)
//   env                            {user, pass, argv} of the fake host's process

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/surreal/client.hpp"
#include "platform/surreal/value.hpp"

namespace platform::surreal::testing {

inline const Credentials kRoot{"root", "s3cret"};

struct FakeReply {
    std::optional<std::string> bytes;  // nothing: no answer
    std::chrono::milliseconds delay{0};
    bool hang_up = false;
};

FakeReply fake_reply(const Value& request, const Credentials& root);

struct HttpSeen {
    std::string target;
    std::string content_type;
    std::string accept;
    std::string ns;
    std::string db;
    std::string authorization;
    std::string method;  // the RPC method
};

class FakeServer {
public:
    struct Options {
        bool accept_cbor = true;  // answer the subprotocol request
    };
    FakeServer() : FakeServer(Options{}) {}
    explicit FakeServer(Options options);
    ~FakeServer();

    std::uint16_t port() const { return port_; }
    std::vector<HttpSeen> http_seen() const;
    std::vector<std::string> ws_targets() const;
    std::size_t connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Makes `memory` start this test binary as the fake host.
void use_fake_dbhost();

}  // namespace platform::surreal::testing
