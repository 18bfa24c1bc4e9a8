// Walks CBOR without building values, to find one field of a message.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/surreal/cbor.hpp"
#include "cbor_head.hpp"

namespace platform::surreal::cbor {

namespace {

using detail::kBreak;
using detail::kIndefinite;

// Steps over well-formed items; false at the first byte that is not one.
class Walker {
public:
    Walker(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

    bool at_end() const { return p_ == end_; }

    bool head(std::uint8_t& major, std::uint8_t& info, std::uint64_t& n) {
        if (p_ == end_) return false;
        major = *p_ >> 5;
        info = *p_ & 0x1F;
        ++p_;
        if (info == kIndefinite) return major >= 2 && major != 6;
        return detail::read_argument(p_, end_, info, n) == detail::Argument::Read;
    }

    bool skip(std::size_t depth) {
        if (depth >= kMaxDepth) return false;
        std::uint8_t major, info;
        std::uint64_t n;
        if (!head(major, info, n)) return false;
        const bool indefinite = info == kIndefinite;
        switch (major) {
            case 0:
            case 1:
                return true;
            case 2:
            case 3:
                if (!indefinite) return bytes(n);
                while (!take_break()) {
                    std::uint8_t chunk_major, chunk_info;
                    if (!head(chunk_major, chunk_info, n) || chunk_major != major || chunk_info == kIndefinite ||
                        !bytes(n))
                        return false;
                }
                return true;
            case 4:
            case 5: {
                const int per_entry = major == 5 ? 2 : 1;
                if (indefinite) {
                    while (!take_break())
                        for (int i = 0; i < per_entry; ++i)
                            if (!skip(depth + 1)) return false;
                    return true;
                }
                if (n > remaining()) return false;  // every item takes a byte at least
                for (std::uint64_t i = 0; i < n * per_entry; ++i)
                    if (!skip(depth + 1)) return false;
                return true;
            }
            case 6:
                return skip(depth + 1);
            default:  // simple values and floats, whose argument was the whole item; a stray break is not one
                return !indefinite && (info != 24 || n >= 32);
        }
    }

    // A definite text string equal to `text`, taken; otherwise nothing is taken.
    bool take_text(std::string_view text) {
        const auto* start = p_;
        std::uint8_t major, info;
        std::uint64_t n;
        if (head(major, info, n) && major == 3 && info != kIndefinite && n == text.size() && remaining() >= n &&
            std::string_view(reinterpret_cast<const char*>(p_), n) == text) {
            p_ += n;
            return true;
        }
        p_ = start;
        return false;
    }

    // An unsigned integer, taken; otherwise nothing is taken.
    std::optional<std::uint64_t> take_unsigned() {
        const auto* start = p_;
        std::uint8_t major, info;
        std::uint64_t n;
        if (head(major, info, n) && major == 0) return n;
        p_ = start;
        return std::nullopt;
    }

private:
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool bytes(std::uint64_t n) {
        if (n > remaining()) return false;
        p_ += n;
        return true;
    }
    bool take_break() {
        if (p_ != end_ && *p_ == kBreak) {
            ++p_;
            return true;
        }
        return false;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace

std::optional<Peeked> peek_count(std::string_view bytes, std::string_view key) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    Walker walker(p, p + bytes.size());
    std::uint8_t major, info;
    std::uint64_t n;
    if (!walker.head(major, info, n) || major != 5 || info == kIndefinite || n > bytes.size()) return std::nullopt;
    Peeked peeked;
    bool seen = false;  // the first entry under the key counts, as when reading the value
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!seen && walker.take_text(key)) {
            seen = true;
            auto count = walker.take_unsigned();
            if (!count) return std::nullopt;  // an odd form: decoding says what it means
            peeked = {true, *count};
            continue;
        }
        if (!walker.skip(1)) {
            return std::nullopt;
        }
        if (!walker.skip(1)) return std::nullopt;
    }
    if (!walker.at_end()) return std::nullopt;
    return peeked;
}

}  // namespace platform::surreal::cbor
