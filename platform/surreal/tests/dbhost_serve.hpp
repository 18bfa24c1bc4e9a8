#pragma once
// `dbhost serve` for the tests against the real engine: started on a free loopback port over a
// folder of its own, and stopped and started again on the same port and folder when a test
// restarts the database under a connected client.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/surreal/client.hpp"

namespace platform::surreal::testing {

inline const Credentials kEngineRoot{"root", "engine-pass"};

// $VELKA_DBHOST, else the host of this repository; taken before any test changes the environment.
const std::string& dbhost_program();
bool have_dbhost();

class Serve {
public:
    // `extra` are more options of `dbhost serve`, such as its TLS certificate and key.
    explicit Serve(std::vector<std::string> extra = {}, std::string name = "surreal_engine_");
    ~Serve();
    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;

    // "127.0.0.1:PORT", empty when the host did not start.
    const std::string& host_port() const { return host_port_; }
    // Stops the host (SIGTERM, as an operator would) and waits for its end.
    void stop();
    // Starts it again on the same port and folder; false when it did not listen there.
    bool start_again();

private:
    bool start(const std::string& bind);

    std::filesystem::path dir_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    std::string host_port_;
};

// A test certificate authority and a certificate it signed for 127.0.0.1 and localhost, made with
// the openssl program into `dir`. False when openssl is missing or fails.
bool make_test_authority(const std::filesystem::path& dir);

// Trusts the authority's certificate (`ca.pem` in `dir`) while it lives: OpenSSL reads the
// system's authorities from SSL_CERT_FILE when it is set, as an administrator's own would be added.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const std::filesystem::path& dir) {
        if (const char* before = std::getenv("SSL_CERT_FILE")) saved_ = before;
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    }
    ~TrustedAuthority() {
        if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
    }
    TrustedAuthority(const TrustedAuthority&) = delete;
    TrustedAuthority& operator=(const TrustedAuthority&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace platform::surreal::testing
