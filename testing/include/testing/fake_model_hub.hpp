#pragma once
// A fake model hub on a loopback port: GET /<repository>/resolve/<revision>/<file> answers the
// file's bytes with its size and, as the hub does for large files, its SHA-256 in
// X-Linked-Etag. A file can be made to announce the wrong checksum or to be cut off half-way.
// Unknown paths answer 404. Runs on a thread of its own; all members are thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

struct HubFile {
    std::string content;
    std::string sha256;      // hex; empty announces none
    bool cut_short = false;  // announces the whole size, sends half and closes

    // A file announced with its true checksum.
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
