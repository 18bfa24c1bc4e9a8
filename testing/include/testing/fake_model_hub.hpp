#pragma once
// A fake model hub on a loopback port. GET /<repository>/resolve/<revision>/<file> answers as the
// hub does: a large file (one with a checksum) with a 302 that carries its SHA-256 in
// X-Linked-Etag and its size in X-Linked-Size, to /cdn/<same path>, where the "CDN" answers the
// bytes with an ETag of its own (another hash); a small file with its bytes at once and no
// checksum. A file can be made to announce the wrong checksum or to be cut off half-way.
// Unknown paths answer 404. Runs on a thread of its own; all members are thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

struct HubFile {
    std::string content;
    std::string sha256;      // hex; empty announces none and answers without a redirect
    bool cut_short = false;  // announces the whole size, sends half and closes
    std::string cdn_etag;    // the CDN's ETag, unquoted; empty sends none

    // A file announced with its true checksum; its CDN's ETag is a 64-hex digest of something else.
    static HubFile checked(std::string content);
};

std::string sha256_hex(std::string_view bytes);

class FakeModelHub {
public:
    FakeModelHub();
    ~FakeModelHub();
    FakeModelHub(const FakeModelHub&) = delete;
    FakeModelHub& operator=(const FakeModelHub&) = delete;

    std::string endpoint() const;  // "http://127.0.0.1:<port>"

    // Serves the file at /<repository>/resolve/main/<path>.
    void serve(std::string_view repository, std::string_view path, HubFile file);
    // The request targets, in order.
    std::vector<std::string> requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testing
