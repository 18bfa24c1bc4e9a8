/*
 * Decodes exactly one CBOR item into a Value by recursive descent. decode() hands the bytes to a
 * Decoder, whose run() reads the top item and then demands that the input is used up. item()
 * splits the head byte into a major type and five bits of extra information and picks the reader
 * for it; arrays, maps and tags call item() again one level deeper, up to kMaxDepth. The readers
 * share one cursor and one error text: a false return means the error is set and the decoding is
 * over, except in at_break and float_run, where it only means "not this form".
 */
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/surreal/cbor.hpp"
#include "platform/text/utf8.hpp"
#include "cbor_head.hpp"

namespace platform::surreal::cbor {

namespace {

using detail::kBreak;
using detail::kIndefinite;

// Splits the 16 bits into a sign, 5 exponent bits and 10 fraction bits. For 0xC000 the exponent is
// 16 and the fraction 0, so the value is 1024 * 2^-9 = 2, negated to -2.
double half_to_double(std::uint16_t h) {
    int exp = (h >> 10) & 0x1F;
    int frac = h & 0x3FF;
    double v;
    if (exp == 0) {
        // Exponent 0 has no implied leading one: it holds zero and the smallest values, down to
        // 2^-24 for 0x0001.
        v = std::ldexp(frac, -24);
    } else if (exp == 31) {
        v = frac ? std::nan("") : INFINITY;
    } else {
        // Adding 1024 restores the implied leading one above the 10 fraction bits; 25 is the
        // exponent bias of 15 plus those 10 bits.
        v = std::ldexp(frac + 1024, exp - 25);
    }
    // Negating at the end keeps the sign of zero: 0x8000 gives -0.0.
    return (h & 0x8000) ? -v : v;
}

// Big-endian floats of one width, each behind its one-byte head, read as doubles: lets a vector
// of values be built from them with a single allocation and no per-item capacity checks.
template <class Bits, class Float>
class BigEndianFloats {
public:
    // The head byte plus the number: 9 bytes for a double, 5 for a float.
    static constexpr std::ptrdiff_t kStride = 1 + sizeof(Bits);
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    BigEndianFloats() = default;
    explicit BigEndianFloats(const std::uint8_t* at) : at_(at) {}

    double operator*() const {
        Bits bits;
        // Skips the head byte and copies the bits out, because a number behind a one-byte head is
        // generally not aligned for a direct load.
        std::memcpy(&bits, at_ + 1, sizeof bits);
        return static_cast<double>(std::bit_cast<Float>(std::byteswap(bits)));
    }
    double operator[](difference_type i) const { return *(*this + i); }
    BigEndianFloats& operator++() {
        at_ += kStride;
        return *this;
    }
    BigEndianFloats operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    BigEndianFloats& operator--() {
        at_ -= kStride;
        return *this;
    }
    BigEndianFloats operator--(int) {
        auto before = *this;
        --*this;
        return before;
    }
    BigEndianFloats& operator+=(difference_type n) {
        at_ += n * kStride;
        return *this;
    }
    BigEndianFloats& operator-=(difference_type n) {
        at_ -= n * kStride;
        return *this;
    }
    friend BigEndianFloats operator+(BigEndianFloats it, difference_type n) { return it += n; }
    friend BigEndianFloats operator+(difference_type n, BigEndianFloats it) { return it += n; }
    friend BigEndianFloats operator-(BigEndianFloats it, difference_type n) { return it -= n; }
    // Counts items, not bytes. Both iterators must come from the same run, so that the distance is
    // a whole number of strides; the vector takes its size from this.
    friend difference_type operator-(BigEndianFloats a, BigEndianFloats b) { return (a.at_ - b.at_) / kStride; }
    // Compares the addresses, and being defaulted it supplies == as well.
    friend auto operator<=>(BigEndianFloats, BigEndianFloats) = default;

private:
    const std::uint8_t* at_ = nullptr;
};

// Serves for one run. It points into the caller's bytes, which must outlive it, but strings are
// copied out, so the finished Value does not depend on them.
class Decoder {
public:
    Decoder(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), p_(begin), end_(end) {}

    std::expected<Value, Error> run() {
        Value out;
        if (!item(out, 0)) return std::unexpected(Error::decode(std::move(error_)));
        // Bytes left over are an error: 0x01 0x02 holds the integer 1 and then one byte too many.
        if (p_ != end_) {
            return std::unexpected(
                Error::decode(fmt::format("invalid CBOR: {} bytes after the end of the item", end_ - p_)));
        }
        return out;
    }

private:
    // Keeps the first error only, so the precise cause found deep down survives when callers fail
    // in turn with a broader one. Returning false lets a caller report and leave in one statement.
    bool fail(std::string_view why) {
        if (error_.empty()) error_ = fmt::format("invalid CBOR at byte {}: {}", p_ - begin_, why);
        return false;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Reads the number that goes with a head: a value, a length or a tag. Small ones sit in the
    // head itself, larger ones in the 1, 2, 4 or 8 bytes after it: 0x19 0x01 0x00 gives 256.
    bool argument(std::uint8_t info, std::uint64_t& n) {
        switch (detail::read_argument(p_, end_, info, n)) {
            case detail::Argument::Read: return true;
            case detail::Argument::Reserved: return fail("reserved additional information");
            case detail::Argument::Truncated: return fail("truncated");
        }
        return false;
    }

    // A text or byte string of the given major, definite or made of definite chunks.
    bool string_body(std::uint8_t major, std::uint8_t info, std::string& out) {
        if (info != kIndefinite) {
            std::uint64_t n;
            if (!argument(info, n)) return false;
            // Compares lengths rather than forming p_ + n first, which a huge claimed length would
            // carry far outside the input.
            if (n > remaining()) return fail("truncated string");
            // Only text has to be UTF-8; a byte string may hold anything.
            if (major == 3 && !platform::text::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(p_), n))) return fail("text is not valid UTF-8");
            out.assign(reinterpret_cast<const char*>(p_), n);
            p_ += n;
            return true;
        }
        // Chunks are appended, and the caller may pass a string it has used before, as map() does
        // with its key.
        out.clear();
        for (;;) {
            if (remaining() < 1) return fail("truncated string");
            std::uint8_t b = *p_++;
            if (b == kBreak) break;
            // A chunk must have the string's own major type and a definite length, so chunked
            // strings do not nest.
            if ((b >> 5) != major || (b & 31) == kIndefinite) return fail("bad chunk in an indefinite-length string");
            std::uint64_t n;
            if (!argument(b & 31, n)) return false;
            if (n > remaining()) return fail("truncated string");
            // Validated chunk by chunk, so a character split across two chunks is refused even if
            // the joined text would be valid.
            if (major == 3 && !platform::text::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(p_), n))) return fail("text is not valid UTF-8");
            out.append(reinterpret_cast<const char*>(p_), n);
            p_ += n;
        }
        return true;
    }

    bool key(std::string& out) {
        if (remaining() < 1) return fail("truncated");
        std::uint8_t b = *p_;
        // Checked before the cursor moves, so the error names the position of the key's own head
        // byte.
        if ((b >> 5) != 3) return fail("object key is not a text");
        ++p_;
        return string_body(3, b & 31, out);
    }

    // Consumes the break when there is one. At the end of the input it returns false without an
    // error; the loop then tries to read another item or key, and that reports the truncation.
    bool at_break() {
        if (remaining() >= 1 && *p_ == kBreak) {
            ++p_;
            return true;
        }
        return false;
    }

    // `depth` is the number of arrays, maps and tags around this item. As an example of the split,
    // 0x82 gives major 4 and info 2: an array of two items.
    bool item(Value& out, std::size_t depth) {
        if (remaining() < 1) return fail("truncated");
        const std::uint8_t b = *p_++;
        const std::uint8_t major = b >> 5;
        const std::uint8_t info = b & 31;
        switch (major) {
            case 0: {
                std::uint64_t n;
                // Integers have no indefinite form. When argument() has failed, its own message
                // stands and "bad integer" is ignored.
                if (info == kIndefinite || !argument(info, n)) return fail("bad integer");
                out = Value(n);
                return true;
            }
            case 1: {
                std::uint64_t n;
                if (info == kIndefinite || !argument(info, n)) return fail("bad integer");
                if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail("negative integer out of range");
                // CBOR stores a negative number as -1 - n, so n = 99 means -100. Negating before
                // subtracting avoids overflow at the limit, where n = INT64_MAX gives INT64_MIN.
                out = Value(-static_cast<std::int64_t>(n) - 1);
                return true;
            }
            case 2: {
                Bytes bytes;
                if (!string_body(2, info, bytes.data)) return false;
                out = Value(std::move(bytes));
                return true;
            }
            case 3: {
                std::string text;
                if (!string_body(3, info, text)) return false;
                out = Value(std::move(text));
                return true;
            }
            case 4: return array(out, info, depth);
            case 5: return map(out, info, depth);
            case 6: return tagged(out, info, depth);
            default: return simple(out, info, depth);
        }
    }

    bool array(Value& out, std::uint8_t info, std::size_t depth) {
        // Bounds the recursion, so the input cannot decide how much stack is used.
        if (depth >= kMaxDepth) return fail("nesting too deep");
        Array items;
        if (info == kIndefinite) {
            while (!at_break()) {
                // Decodes straight into the new slot. The reference stays valid because nested
                // items go into arrays of their own, and this one does not grow until the call
                // returns.
                if (!item(items.emplace_back(), depth + 1)) return false;
            }
        } else {
            std::uint64_t n;
            if (!argument(info, n)) return false;
            // Every item takes at least one byte, so a claimed length past the input is a lie.
            if (n > remaining()) return fail("truncated array");
            // 0xFB heads a 64-bit float and 0xFA a 32-bit one. A failed try leaves the cursor and
            // the items untouched, so the second try and the general loop below start from the
            // same place.
            if (float_run<std::uint64_t, double>(n, 0xFB, items) || float_run<std::uint32_t, float>(n, 0xFA, items)) {
                out = Value(std::move(items));
                return true;
            }
            // The check above limits this to one slot per input byte left, whatever length the
            // head claims.
            items.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                // Embeddings are long arrays of 64-bit floats: take those without the general path.
                if (remaining() >= 9 && *p_ == 0xFB) {
                    std::uint64_t bits;
                    std::memcpy(&bits, p_ + 1, 8);
                    items.emplace_back(std::bit_cast<double>(std::byteswap(bits)));
                    p_ += 9;
                    continue;
                }
                if (!item(items.emplace_back(), depth + 1)) return false;
            }
        }
        out = Value(std::move(items));
        return true;
    }

    // An array of n floats all of one width, the shape of an embedding, taken in one pass into a
    // vector sized once; false (nothing read) when the next n items are anything else.
    template <class Bits, class Float>
    bool float_run(std::uint64_t n, std::uint8_t head, Array& items) {
        constexpr std::size_t stride = 1 + sizeof(Bits);
        // Dividing avoids the overflow that n * stride could have. With 26 bytes left, 26 / 9 = 2,
        // so three doubles do not fit. An empty array is left to the general path.
        if (n == 0 || n > remaining() / stride) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Byte i * stride is a head only if the items before it had this width too, so the
            // scan must stop at the first mismatch.
            if (p_[i * stride] != head) return false;
        }
        using Floats = BigEndianFloats<Bits, Float>;
        items = Array(Floats{p_}, Floats{p_ + n * stride});
        p_ += n * stride;
        return true;
    }

    bool map(Value& out, std::uint8_t info, std::size_t depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        Object object;
        std::string k;
        auto entry = [&]() {
            // string_body overwrites or clears `k` before filling it, so it can be reused although
            // the previous entry moved its text away.
            if (!key(k)) return false;
            Value v;
            if (!item(v, depth + 1)) return false;
            object.append(std::move(k), std::move(v));
            return true;
        };
        if (info == kIndefinite) {
            // A break is looked for only before a key. One in place of a value reaches simple(),
            // which refuses it.
            while (!at_break()) {
                if (!entry()) return false;
            }
        } else {
            std::uint64_t n;
            if (!argument(info, n)) return false;
            // An entry takes at least two bytes, a key head and a value head, so 5 bytes left
            // cannot hold 3 entries.
            if (n > remaining() / 2) return fail("truncated object");
            object.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!entry()) return false;
            }
        }
        out = Value(std::move(object));
        return true;
    }

    // Reads major type 7, where info either is the value itself or gives the width of the float
    // that follows.
    bool simple(Value& out, std::uint8_t info, std::size_t depth) {
        switch (info) {
            case 20: out = false; return true;
            case 21: out = true; return true;
            case 22: out = Value::null(); return true;
            case 23:
                // Sent back as tag 6 over null, a level deeper: what is read must encode readably.
                if (depth >= kMaxDepth) return fail("nesting too deep");
                out = Value::none();
                return true;
            case 25: {
                if (remaining() < 2) return fail("truncated float");
                out = half_to_double(static_cast<std::uint16_t>(p_[0] << 8 | p_[1]));
                p_ += 2;
                return true;
            }
            case 26: {
                if (remaining() < 4) return fail("truncated float");
                std::uint32_t bits;
                std::memcpy(&bits, p_, 4);
                // Widening to double is exact, so the number does not change.
                out = static_cast<double>(std::bit_cast<float>(std::byteswap(bits)));
                p_ += 4;
                return true;
            }
            case 27: {
                if (remaining() < 8) return fail("truncated float");
                std::uint64_t bits;
                std::memcpy(&bits, p_, 8);
                out = Value(std::bit_cast<double>(std::byteswap(bits)));
                p_ += 8;
                return true;
            }
            // The breaks that end arrays, maps and strings are consumed by their own loops; one
            // arriving here stands where an item should be.
            case kIndefinite: return fail("unexpected break");
            default: return fail("unsupported simple value");
        }
    }

    bool tagged(Value& out, std::uint8_t info, std::size_t depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        std::uint64_t t;
        if (info == kIndefinite || !argument(info, t)) return fail("bad tag");
        // A datetime or duration text is sent back as [seconds, nanoseconds], a level deeper.
        if ((t == tag::kDatetimeText || t == tag::kDurationText) && depth + 1 >= kMaxDepth) return fail("nesting too deep");
        // Kept for `bad` below, which moves the cursor back so that the error names the start of
        // the tag's content instead of the byte after it. Rewinding does no harm, as the decoding
        // ends there.
        const std::uint8_t* content_at = p_;
        Value inner;
        if (!item(inner, depth + 1)) return false;
        auto bad = [&](std::string_view what) {
            p_ = content_at;
            return fail(fmt::format("tag {} must hold {}", t, what));
        };
        switch (t) {
            case tag::kNone:
                if (!inner.is_nullish()) return bad("null");
                out = Value::none();
                return true;
            case tag::kDatetimeText: {
                const auto* text = inner.as_text();
                // Content that is not a text takes the same way out as a text that does not parse.
                auto dt = text ? Datetime::parse_rfc3339(*text) : std::nullopt;
                if (!dt) return bad("an RFC 3339 text");
                out = *dt;
                return true;
            }
            case tag::kDatetime: {
                const auto* a = inner.as_array();
                if (!a || a->empty() || a->size() > 2) return bad("[seconds, nanoseconds]");
                auto secs = (*a)[0].get_if<std::int64_t>();
                // The nanoseconds may be left out: [5] is read as [5, 0].
                std::int64_t nanos = 0;
                if (a->size() == 2) {
                    auto n = (*a)[1].get_if<std::int64_t>();
                    // A second part that is not an integer becomes -1, which the range check below
                    // refuses together with real negatives. The seconds may be negative, unlike
                    // those of a duration.
                    nanos = n ? *n : -1;
                }
                if (!secs || nanos < 0 || nanos > 999'999'999) return bad("[seconds, nanoseconds]");
                out = Datetime{*secs, static_cast<std::uint32_t>(nanos)};
                return true;
            }
            case tag::kTable: {
                auto* text = inner.get_if<std::string>();
                if (!text) return bad("a text");
                out = Table{std::move(*text)};
                return true;
            }
            case tag::kRecordId: return record_id(out, inner, bad);
            case tag::kUuidText: {
                const auto* text = inner.as_text();
                auto uuid = text ? Uuid::parse(*text) : std::nullopt;
                if (!uuid) return bad("a UUID text");
                out = *uuid;
                return true;
            }
            case tag::kUuid: {
                const auto* bytes = inner.get_if<Bytes>();
                // The size must be checked before the copy, which reads 16 bytes regardless.
                if (!bytes || bytes->data.size() != 16) return bad("16 bytes");
                Uuid uuid;
                std::memcpy(uuid.bytes.data(), bytes->data.data(), 16);
                out = uuid;
                return true;
            }
            case tag::kDecimal: {
                auto* text = inner.get_if<std::string>();
                // The digits stay a text, so no precision is lost to a double; here only an empty
                // one is refused.
                if (!text || text->empty()) return bad("a decimal text");
                out = Decimal{std::move(*text)};
                return true;
            }
            case tag::kDurationText: {
                const auto* text = inner.as_text();
                auto d = text ? Duration::parse(*text) : std::nullopt;
                if (!d) return bad("a duration text");
                out = *d;
                return true;
            }
            case tag::kDuration: {
                const auto* a = inner.as_array();
                // An empty array is accepted here, unlike for a datetime, and gives a duration of
                // zero; [5] gives five seconds.
                if (!a || a->size() > 2) return bad("[seconds, nanoseconds]");
                std::int64_t parts[2] = {0, 0};
                for (std::size_t i = 0; i < a->size(); ++i) {
                    auto n = (*a)[i].get_if<std::int64_t>();
                    if (!n || *n < 0) return bad("[seconds, nanoseconds]");
                    parts[i] = *n;
                }
                // With this limit and the sign check above, the narrowing to 32 bits below loses
                // nothing.
                if (parts[1] > 999'999'999) return bad("[seconds, nanoseconds]");
                out = Duration{static_cast<std::uint64_t>(parts[0]), static_cast<std::uint32_t>(parts[1])};
                return true;
            }
            default:
                // Other tags keep their number and content. Ranges come through here too, which is
                // why record_id looks for them as a Tagged.
                out = Tagged{t, std::move(inner)};
                return true;
        }
    }

    // `Bad` is the type of tagged()'s lambda, which has no name to write. Passing it in makes
    // errors here point at the tag's content as well.
    template <class Bad>
    bool record_id(Value& out, Value& inner, Bad& bad) {
        auto* a = inner.as_array();
        // The size is tested before the elements are touched, so a short array is refused rather
        // than indexed past its end.
        if (!a || a->size() != 2 || !(*a)[0].is<std::string>()) return bad("[table, key]");
        auto& key = (*a)[1];
        // Kinds not listed, such as floats, booleans and null, are refused as keys.
        bool key_ok = key.is<std::string>() || key.is<std::int64_t>() || key.is<Object>() || key.is<Array>() ||
                      key.is<Uuid>() || (key.is<Tagged>() && key.get_if<Tagged>()->tag == tag::kRange);
        if (!key_ok) return bad("a text, number, object, array, UUID or range key");
        // Table and key are separate elements of `inner`, so both can be moved out of it in one
        // call.
        out = RecordId(std::move(*(*a)[0].get_if<std::string>()), std::move(key));
        return true;
    }

    const std::uint8_t* begin_;
    // The next byte to read. It stays between begin_ and end_ because the readers check
    // remaining() before they advance.
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    // Empty until the first failure; fail() relies on that to tell whether an error is already
    // recorded.
    std::string error_;
};

}  // namespace

// Empty input is an error as well: item() finds no head byte and reports a truncation at byte 0.
std::expected<Value, Error> decode(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return Decoder(p, p + bytes.size()).run();
}

}  // namespace platform::surreal::cbor
