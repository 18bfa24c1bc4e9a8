#pragma once
// The time each query took, from its request to its answer (its wait in the server's queue
// included), summed by the first words of its text; filled by the loopback proxy (ws_proxy.hpp)
// from the RPC messages it relays: {id, method, params: [text, ...]} and {id, result | error}.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace bench {

namespace cbor_peek {

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
    bool failed = false;

    std::uint8_t byte() {
        if (at >= bytes.size()) {
            failed = true;
            return 0;
        }
        return static_cast<std::uint8_t>(bytes[at++]);
    }
    // The major type and argument of the next item; `indefinite` for a length of 31.
    std::uint64_t head(int& major, bool& indefinite) {
        auto first = byte();
        major = first >> 5;
        auto info = first & 31;
        indefinite = info == 31;
        if (info < 24 || indefinite) return info;
        int length = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : 8;
        std::uint64_t value = 0;
        for (int i = 0; i < length; ++i) value = (value << 8) | byte();
        return value;
    }
    bool at_break() {
        if (at >= bytes.size() || static_cast<std::uint8_t>(bytes[at]) != 0xff) return false;
        ++at;
        return true;
    }
    void skip() {
        int major = 0;
        bool indefinite = false;
        auto arg = head(major, indefinite);
        if (failed) return;
        switch (major) {
        case 2:
        case 3:
            if (indefinite)
                while (!failed && !at_break()) skip();
            else if ((at += arg) > bytes.size()) failed = true;
            break;
        case 4:
        case 5: {
            auto items = major == 5 ? 2 * arg : arg;
            if (indefinite)
                while (!failed && !at_break()) skip();
            else
                for (std::uint64_t i = 0; i < items && !failed; ++i) skip();
            break;
        }
        case 6: skip(); break;
        default: break;
        }
    }
    std::optional<std::string> text() {
        int major = 0;
        bool indefinite = false;
        auto length = head(major, indefinite);
        if (failed || major != 3 || indefinite || at + length > bytes.size()) return std::nullopt;
        std::string out(bytes.substr(at, length));
        at += length;
        return out;
    }
};

struct Message {
    std::optional<std::uint64_t> id;
    std::optional<std::string> query;  // the text of a query request
};

// The id of a request or answer, and a query request's text; the rest is passed over.
inline Message read_message(std::string_view bytes) {
    Reader in{bytes};
    Message out;
    int major = 0;
    bool indefinite = false;
    auto entries = in.head(major, indefinite);
    if (major != 5 || indefinite) return out;
    for (std::uint64_t i = 0; i < entries && !in.failed; ++i) {
        auto key = in.text();
        if (!key) return out;
        if (*key == "id") {
            auto id = in.head(major, indefinite);
            if (major == 0) out.id = id;
        } else if (*key == "params") {
            auto items = in.head(major, indefinite);
            if (major == 4 && items > 0) out.query = in.text();
            return out;  // the parameters, which may be large, are not read
        } else {
            in.skip();
        }
    }
    return out;
}

}  // namespace cbor_peek

class StatementTimes {
public:
    struct Figure {
        std::uint64_t count = 0;
        std::chrono::nanoseconds total{0};
    };
    // Keys are a query's first words, up to this many characters.
    static constexpr std::size_t kKeyChars = 64;

    // One connection's requests awaiting their answers.
    struct Connection {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::pair<std::string, std::chrono::steady_clock::time_point>> waiting;
    };

    void sent(Connection& connection, std::string_view message) {
        auto read = cbor_peek::read_message(message);
        if (!read.id || !read.query) return;
        std::string_view text = *read.query;
        text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
        std::string key;
        for (char c : text.substr(0, kKeyChars)) key += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
        std::lock_guard lock(connection.mutex);
        connection.waiting[*read.id] = {std::move(key), std::chrono::steady_clock::now()};
    }
    void answered(Connection& connection, std::string_view message) {
        auto read = cbor_peek::read_message(message);
        if (!read.id) return;
        std::pair<std::string, std::chrono::steady_clock::time_point> request;
        {
            std::lock_guard lock(connection.mutex);
            auto found = connection.waiting.find(*read.id);
            if (found == connection.waiting.end()) return;
            request = std::move(found->second);
            connection.waiting.erase(found);
        }
        std::lock_guard lock(mutex_);
        auto& figure = figures_[request.first];
        ++figure.count;
        figure.total += std::chrono::steady_clock::now() - request.second;
    }
    // The figures since the last call, which starts a new count.
    std::map<std::string, Figure> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(figures_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::string, Figure> figures_;
};

}  // namespace bench
