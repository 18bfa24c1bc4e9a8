/*
 * Turns a tree of values into CBOR, appended to a string in one forward pass. value picks the item
 * overload for the type held, and containers call value again for what they hold, so the recursion
 * follows the nesting of the data. Counts and lengths are known up front and go out before the
 * content, so nothing written is patched later.
 */
#include <bit>
#include <cstring>

#include "platform/surreal/cbor.hpp"

namespace platform::surreal::cbor {

namespace {

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kByteString = 2, kTextString = 3, kArray = 4,
                            kMap = 5, kTag = 6, kSimple = 7 };

// Holds only a reference to the output, so the caller's string must outlive it.
class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out) {}

    // Picks the shortest form that holds n. Below 24 it shares the byte with the major type: an
    // array of 2 is 0x80 | 2 = 0x82. Otherwise 24 to 27 announce 1, 2, 4 or 8 bytes, big-endian: a
    // text of 500 bytes starts 0x79 0x01 0xF4.
    void head(Major major, std::uint64_t n) {
        const auto m = static_cast<char>(major << 5);
        if (n < 24) {
            out_ += static_cast<char>(m | static_cast<char>(n));
        } else if (n <= 0xFF) {
            char b[2] = {static_cast<char>(m | 24), static_cast<char>(n)};
            out_.append(b, 2);
        } else if (n <= 0xFFFF) {
            char b[3] = {static_cast<char>(m | 25), static_cast<char>(n >> 8), static_cast<char>(n)};
            out_.append(b, 3);
        } else if (n <= 0xFFFF'FFFF) {
            char b[5] = {static_cast<char>(m | 26)};
            auto be = std::byteswap(static_cast<std::uint32_t>(n));
            std::memcpy(b + 1, &be, 4);
            out_.append(b, 5);
        } else {
            char b[9] = {static_cast<char>(m | 27)};
            auto be = std::byteswap(n);
            std::memcpy(b + 1, &be, 8);
            out_.append(b, 9);
        }
    }

    void text(std::string_view s) {
        head(kTextString, s.size());
        out_.append(s);
    }

    void value(const Value& v) {
        v.visit([this](const auto& x) { item(x); });
    }

private:
    void item(None) {
        head(kTag, tag::kNone);
        out_ += '\xF6';
    }
    void item(Null) { out_ += '\xF6'; }
    void item(bool b) { out_ += b ? '\xF5' : '\xF4'; }
    // CBOR stores a negative i as -1 - i, so -500 is written as 499. Adding 1 before negating
    // keeps the smallest int64 from overflowing.
    void item(std::int64_t i) {
        if (i >= 0) {
            head(kUnsigned, static_cast<std::uint64_t>(i));
        } else {
            head(kNegative, static_cast<std::uint64_t>(-(i + 1)));
        }
    }
    void item(std::uint64_t u) { head(kUnsigned, u); }
    // Doubles keep all eight bytes, even when a shorter float would hold them exactly.
    void item(double d) {
        char b[9] = {'\xFB'};
        auto be = std::byteswap(std::bit_cast<std::uint64_t>(d));
        std::memcpy(b + 1, &be, 8);
        out_.append(b, 9);
    }
    void item(const std::string& s) { text(s); }
    void item(const Bytes& b) {
        head(kByteString, b.data.size());
        out_.append(b.data);
    }
    void item(const Array& a) {
        head(kArray, a.size());
        for (const auto& v : a) value(v);
    }
    // The head counts pairs, not items: two entries give 0xA2 and then four items.
    void item(const Object& o) {
        head(kMap, o.size());
        for (const auto& [k, v] : o) {
            text(k);
            value(v);
        }
    }
    void item(const RecordId& r) {
        head(kTag, tag::kRecordId);
        head(kArray, 2);
        text(r.table);
        value(*r.key);
    }
    // The seconds go through item, so a negative count gets its own major type; head(kUnsigned)
    // has no room for a sign.
    void item(const Datetime& d) {
        head(kTag, tag::kDatetime);
        head(kArray, 2);
        item(d.seconds);
        head(kUnsigned, d.nanoseconds);
    }
    void item(const Uuid& u) {
        head(kTag, tag::kUuid);
        head(kByteString, u.bytes.size());
        out_.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
    }
    void item(const Decimal& d) {
        head(kTag, tag::kDecimal);
        text(d.text);
    }
    void item(const Duration& d) {
        head(kTag, tag::kDuration);
        head(kArray, 2);
        head(kUnsigned, d.seconds);
        head(kUnsigned, d.nanoseconds);
    }
    void item(const Table& t) {
        head(kTag, tag::kTable);
        text(t.name);
    }
    void item(const Tagged& t) {
        head(kTag, t.tag);
        value(*t.value);
    }

    std::string& out_;
};

}  // namespace

// Appends after whatever out already holds.
void encode_to(std::string& out, const Value& value) { Encoder(out).value(value); }

std::string encode(const Value& value) {
    std::string out;
    out.reserve(256);
    encode_to(out, value);
    return out;
}

}  // namespace platform::surreal::cbor
