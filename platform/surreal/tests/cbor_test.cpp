/*
 * Pins the CBOR codec to exact bytes and checks that it reads back what it writes. One table of
 * values and hex is run both ways, encoding to the listed bytes and decoding to an equal value.
 * Separate tables cover forms that are read but not written, and malformed input with the error
 * text it must give. The CborPeek tests hold the quick id lookup against a full decode, so that
 * the two cannot disagree on which request an answer belongs to. Further tests sit on the nesting
 * limit and cut valid messages at every length.
 */
#include "platform/surreal/cbor.hpp"

#include <gtest/gtest.h>

#include "answer.hpp"
#include "hex.hpp"
#include "print.hpp"

namespace platform::surreal {
namespace {

using testing::from_hex;
using testing::to_hex;

// The parse result is dereferenced unchecked, so the text must stay a valid UUID. Its digits are
// repeated in the tag 37 row of the encode table and, as ASCII, in the tag 9 row of the decode
// table; change all three together.
Uuid sample_uuid() { return *Uuid::parse("0190d4b2-7c3a-7def-8abc-0123456789ab"); }

struct EncodeCase {
    const char* name;
    // Used in both directions: the input of the encoding test and the expected result of the
    // decoding test, so a row must hold a value that survives the round trip unchanged.
    Value value;
    const char* hex;
};

// The integer rows sit where the head changes size: 23 fits in one byte (17), 24 needs a following
// byte (18 18), 256 needs two (19 0100). A negative n travels as -1 - n, so -25 becomes 24 and is
// written 38 18.
std::vector<EncodeCase> encode_cases() {
    // Times are a tag over [seconds, nanoseconds]: 1700000000 s and 5 ns give cc, 82, 1a6553f100,
    // 05. Before the epoch the nanoseconds still count forward, so {-1, 999999999} is one
    // nanosecond before 1970 and its seconds are written as 20.
    return {
        {"none is tag 6 over null", Value::none(), "c6f6"},
        {"null", Value::null(), "f6"},
        {"true", true, "f5"},
        {"false", false, "f4"},
        {"zero", 0, "00"},
        {"23 fits the head", 23, "17"},
        {"24 takes a byte", 24, "1818"},
        {"256 takes two bytes", 256, "190100"},
        {"65536 takes four bytes", 65536, "1a00010000"},
        {"2^32 takes eight bytes", std::int64_t{1} << 32, "1b0000000100000000"},
        {"minus one", -1, "20"},
        {"minus 25", -25, "3818"},
        {"int64 min", INT64_MIN, "3b7fffffffffffffff"},
        {"uint64 max", UINT64_MAX, "1bffffffffffffffff"},
        {"double always 64-bit", 1.5, "fb3ff8000000000000"},
        {"empty text", "", "60"},
        {"text", "a", "6161"},
        {"bytes", Bytes{"\x01\x02"}, "420102"},
        {"array", Array{1, "a"}, "82016161"},
        {"object keeps insertion order", Object{{"b", 1}, {"a", 2}}, "a2616201616102"},
        {"table is tag 7", Table{"user"}, "c76475736572"},
        {"record id with text key is tag 8", RecordId("user", "abc"), "c8826475736572" "63616263"},
        {"record id with number key", RecordId("t", 42), "c8826174182a"},
        {"record id with array key", RecordId("t", Array{1, 2}), "c8826174820102"},
        {"uuid is tag 37 over 16 bytes", sample_uuid(), "d82550" "0190d4b27c3a7def8abc0123456789ab"},
        {"decimal is tag 10", Decimal{"1.5"}, "ca63312e35"},
        {"datetime is tag 12", Datetime{1700000000, 5}, "cc821a6553f10005"},
        {"datetime before the epoch", Datetime{-1, 999999999}, "cc82201a3b9ac9ff"},
        {"duration is tag 14", Duration{90, 0}, "ce82185a00"},
        {"range stays tagged", Tagged{49, Array{Tagged{50, 1}, Value::none()}}, "d83182d83201c6f6"},
        {"geometry point stays tagged", Tagged{88, Array{0.5, 0.25}},
         "d85882fb3fe0000000000000fb3fd0000000000000"},
    };
}

TEST(Cbor, encodes_each_kind_to_exact_bytes) {
    for (const auto& c : encode_cases()) {
        SCOPED_TRACE(c.name);
        // The expected hex goes through from_hex and to_hex again so both sides have the same
        // spelling, and a mismatch prints as readable hex instead of raw bytes.
        std::string want = from_hex(c.hex);
        EXPECT_EQ(to_hex(cbor::encode(c.value)), to_hex(want));
    }
}

TEST(Cbor, decodes_what_it_encodes) {
    for (const auto& c : encode_cases()) {
        SCOPED_TRACE(c.name);
        auto back = cbor::decode(cbor::encode(c.value));
        // Has to stop the test, not just record a failure, because the next line dereferences the
        // result.
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, c.value) << to_surql(*back);
    }
}

TEST(Cbor, round_trips_a_nested_record) {
    // Puts the kinds together at different depths, so a reader that consumes one byte too many or
    // too few in one field spoils those after it. The floats are exact in 32 and 64 bits, so the
    // width they travel in cannot upset the comparison.
    Value record = Object{
        {"id", RecordId("text_chunk", "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10")},
        {"created_at", Datetime{1746308425, 120000000}},
        {"context", Value::none()},
        {"maybe", Value::null()},
        {"embedding", std::vector<float>{0.25f, -1.5f, 3.0f}},
        {"meta", Object{{"nested", Array{Object{{"deep", true}}}}, {"n", -7}}},
        {"uuid", sample_uuid()},
        {"price", Decimal{"12.3400"}},
        {"ttl", Duration{3600, 500}},
    };
    auto back = cbor::decode(cbor::encode(record));
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, record);
    // NONE and null share the byte f6 and differ only in the tag 6 in front of it. These two
    // checks name the field at fault if that tag is lost or added.
    EXPECT_TRUE((*back)["context"].is_none());
    EXPECT_TRUE((*back)["maybe"].is_null());
}

struct DecodeCase {
    const char* name;
    const char* hex;
    // Not compared for the two rows that the loop picks out by name; those hold NONE here merely
    // to fill the field.
    Value want;
};

TEST(Cbor, decodes_the_forms_it_accepts_but_never_sends) {
    // Each row is a spelling the encoder does not produce. The text with an offset reads
    // 05:04:05.5+02:00, which is 03:04:05.5 UTC, hence the same 1735787045 seconds as the first
    // row plus 500000000 ns. A missing nanoseconds element counts as 0, and an empty duration
    // array as zero altogether.
    const DecodeCase cases[] = {
        {"tag 0 RFC 3339 text", "c074323032352d30312d30325430333a30343a30355a", Datetime{1735787045, 0}},
        {"tag 0 in a year whose seconds pass 32 bits", "c074393939392d31322d33315432333a35393a35395a", Datetime{253402300799, 0}},
        {"tag 0 with offset and fraction", "c0781b323032352d30312d30325430353a30343a30352e352b30323a3030",
         Datetime{1735787045, 500000000}},
        {"tag 9 UUID text", "c9782430313930643462322d376333612d376465662d386162632d303132333435363738396162",
         Value::none()},
        {"tag 13 duration text", "cd65316833306d", Duration{5400, 0}},
        {"tag 14 with only seconds", "ce81185a", Duration{90, 0}},
        {"tag 14 empty is zero", "ce80", Duration{0, 0}},
        {"tag 12 with only seconds", "cc811a6553f100", Datetime{1700000000, 0}},
        {"undefined reads as NONE", "f7", Value::none()},
        {"half float", "f93c00", 1.0},
        {"single float", "fa3fc00000", 1.5},
        {"indefinite array", "9f0102ff", Array{1, 2}},
        {"indefinite object", "bf616101ff", Object{{"a", 1}}},
        {"indefinite text", "7f61616162ff", "ab"},
        {"repeated keys are kept", "a2616101616102", Value::none()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cbor::decode(from_hex(c.hex));
        ASSERT_TRUE(got) << got.error().debug();
        // The special rows are matched by their exact name. Renaming one in the table alone sends
        // it to the general branch, where it is compared with NONE and fails.
        if (std::string_view(c.name) == "tag 9 UUID text") {
            EXPECT_EQ(*got, Value(sample_uuid()));
        } else if (std::string_view(c.name) == "repeated keys are kept") {
            // Both entries must survive decoding, which a plain comparison of one key would not
            // show. Lookup then gives the first of them: {a: 1, a: 2} has size 2 and answers 1 for
            // "a".
            ASSERT_TRUE(got->as_object());
            EXPECT_EQ(got->as_object()->size(), 2u);
            EXPECT_EQ((*got)["a"], Value(1));
        } else {
            EXPECT_EQ(*got, c.want) << to_surql(*got);
        }
    }
}

// A string_view made from a literal ends at the first zero byte, so the callers append their
// closing '\x00' as a character of its own and do not put it in the piece.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct MalformedCase {
    const char* name;
    // An owned string and not hex, because some rows are built at run time and contain zero bytes.
    std::string bytes;
    // Only a fragment that must occur in the error text, so a row may leave out the byte position.
    const char* message;
};

TEST(Cbor, refuses_malformed_input_with_a_clear_error) {
    // The huge claims announce billions of items or more with nothing behind them, so the count
    // must be checked against the bytes left before it is relied on. The nanoseconds row holds
    // 3b9aca00, exactly 1000000000, the first value past the allowed range. 3b with eight ff bytes
    // would mean -2^64, which no signed 64-bit integer holds.
    const MalformedCase cases[] = {
        {"empty input", "", "invalid CBOR at byte 0: truncated"},
        {"truncated argument", from_hex("18"), "invalid CBOR at byte 1: truncated"},
        {"reserved additional information", from_hex("1c"), "reserved additional information"},
        {"truncated text", from_hex("6261"), "truncated string"},
        {"invalid UTF-8", from_hex("62c328"), "text is not valid UTF-8"},
        {"overlong UTF-8", from_hex("62c0af"), "text is not valid UTF-8"},
        {"UTF-8 surrogate", from_hex("63eda080"), "text is not valid UTF-8"},
        {"non-text key", from_hex("a10101"), "object key is not a text"},
        {"huge array claim", from_hex("9affffffff"), "truncated array"},
        {"huge object claim", from_hex("bb00ffffffffffffff"), "truncated object"},
        {"lone break", from_hex("ff"), "unexpected break"},
        {"trailing bytes", from_hex("0101"), "invalid CBOR: 1 bytes after the end of the item"},
        {"none over a number", from_hex("c601"), "tag 6 must hold null"},
        {"record id of numbers", from_hex("c8820102"), "tag 8 must hold [table, key]"},
        {"record id with a bool key", from_hex("c8826174f5"), "tag 8 must hold a text, number, object, array"},
        {"record id as text", from_hex("c863613a62"), "tag 8 must hold [table, key]"},
        {"uuid of 1 byte", from_hex("d8254100"), "tag 37 must hold 16 bytes"},
        {"nanoseconds past a second", from_hex("cc82001a3b9aca00"), "tag 12 must hold [seconds, nanoseconds]"},
        {"datetime of text", from_hex("cc6161"), "tag 12 must hold [seconds, nanoseconds]"},
        {"bad uuid text", from_hex("c963616263"), "tag 9 must hold a UUID text"},
        {"bad RFC 3339 text", from_hex("c063616263"), "tag 0 must hold an RFC 3339 text"},
        {"bad duration text", from_hex("cd623178"), "tag 13 must hold a duration text"},
        // Seconds past a signed 64-bit count: the [seconds, nanoseconds] form it is sent back in refuses them.
        {"duration text past 2^63 seconds", "\xcd\x73" + std::string("165322532298640351m"),
         "tag 13 must hold a duration text"},
        {"negative integer out of range", from_hex("3bffffffffffffffff"), "negative integer out of range"},
        {"simple value 32", from_hex("f820"), "unsupported simple value"},
        {"mixed chunk in indefinite text", from_hex("7f4161ff"), "bad chunk in an indefinite-length string"},
        {"unterminated indefinite array", from_hex("9f01"), "truncated"},
        {"nesting past the limit", repeated("\x81", 200) + '\x00', "nesting too deep"},
        {"tags nested past the limit", repeated("\xd8\x31", 200) + '\x00', "nesting too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cbor::decode(c.bytes);
        ASSERT_FALSE(got) << to_surql(*got);
        EXPECT_EQ(got.error().kind, ErrorKind::Decode);
        EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    }
}

TEST(Cbor, accepts_nesting_up_to_the_limit) {
    // 0x81 opens an array of one element, so this is kMaxDepth arrays around the integer 0. The
    // integer adds no level; one more 0x81 in front is what crosses the limit.
    std::string bytes(cbor::kMaxDepth, '\x81');
    bytes += '\x00';
    EXPECT_TRUE(cbor::decode(bytes));
    bytes.insert(bytes.begin(), '\x81');
    EXPECT_FALSE(cbor::decode(bytes));
}

// What is read at the limit must encode to something readable, though NONE and the datetime and
// duration texts are sent back one level deeper than they came.
TEST(Cbor, accepts_at_the_limit_only_what_encodes_within_it) {
    const std::pair<const char*, std::string> leaves[] = {
        {"undefined", from_hex("f7")},
        {"datetime text", from_hex("c074323032302d30312d30315430303a30303a30305a")},
        {"duration text", from_hex("cd623173")},
    };
    for (const auto& [name, leaf] : leaves) {
        SCOPED_TRACE(name);
        // Room is reserved for the form that is sent back. undefined has no level of its own but
        // returns as tag 6 over null, one level. A text under tag 0 or 13 is one level but returns
        // as a tag over an array, two levels.
        const std::size_t fits = leaf[0] == '\xf7' ? cbor::kMaxDepth - 1 : cbor::kMaxDepth - 2;
        auto read = cbor::decode(std::string(fits, '\x81') + leaf);
        ASSERT_TRUE(read) << read.error().message;
        auto again = cbor::decode(cbor::encode(*read));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *read);
        // With one more array around it the leaf as received would still be within the limit, but
        // its re-encoded form would not. The refusal must therefore come on reading, not later
        // when the value is sent.
        auto deeper = cbor::decode(std::string(fits + 1, '\x81') + leaf);
        ASSERT_FALSE(deeper);
        EXPECT_NE(deeper.error().message.find("nesting too deep"), std::string::npos) << deeper.error().message;
    }
}

TEST(Cbor, refuses_every_truncation_of_a_valid_message) {
    Value record = Object{{"id", RecordId("t", "x")}, {"at", Datetime{5, 6}}, {"list", Array{1.5, "text", Bytes{"ab"}}},
                          {"u", sample_uuid()}};
    std::string bytes = cbor::encode(record);
    // Starts at the empty prefix and stops one byte short of the whole, so cuts fall inside heads,
    // texts, tags and between map entries alike.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(cbor::decode(std::string_view(bytes).substr(0, n)));
    }
}

// The reader pairs answers by the id a walk finds, and decoding must agree with it.
TEST(CborPeek, finds_the_id_that_reading_the_answer_finds) {
    // Carries an "id" of its own, which the walk has to step over: only a key of the outermost map
    // counts.
    Value record = Object{{"id", RecordId("t", "x")}, {"at", Datetime{5, 6}}, {"list", Array{1.5, "text", Bytes{"ab"}}},
                          {"u", sample_uuid()}};
    struct Case {
        const char* name;
        Value message;
        bool walked;  // false: an odd form, left to decoding
    };
    // Rows marked false must give no result at all, which differs from a result that says no id
    // was found. In the last row the walk must not pass over the text id to reach the 2, since the
    // first id is the one that counts.
    const Case cases[] = {
        {"id first", Object{{"id", 5}, {"result", record}}, true},
        {"id last, behind a record with an id of its own", Object{{"result", record}, {"id", 7}}, true},
        {"a large id", Object{{"id", std::int64_t{1} << 40}, {"result", Value::none()}}, true},
        {"no id (a notification)", Object{{"result", Object{{"action", "CREATE"}, {"id", 4}}}}, true},
        {"the first of two ids counts", Object{{"id", 1}, {"id", 2}}, true},
        {"an error answer", Object{{"id", 9}, {"error", Object{{"code", -32000}, {"message", "no"}}}}, true},
        {"an empty object", Object{}, true},
        {"a text id", Object{{"id", "5"}, {"result", 1}}, false},
        {"a negative id", Object{{"id", -1}, {"result", 1}}, false},
        {"a float id", Object{{"id", 1.0}, {"result", 1}}, false},
        {"a text id before a count", Object{{"id", "a"}, {"id", 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = cbor::encode(c.message);
        auto peeked = cbor::peek_count(bytes, "id");
        ASSERT_EQ(peeked.has_value(), c.walked);
        // For odd forms an empty result is all that is required, so there is nothing to compare
        // with decoding.
        if (!peeked) continue;
        auto read = detail::answer_id(*cbor::decode(bytes));
        EXPECT_EQ(peeked->found, read.has_value());
        if (read) EXPECT_EQ(peeked->count, *read);
    }
}

TEST(CborPeek, finds_nothing_in_bytes_that_are_not_one_well_formed_map) {
    // The id stands first, so most prefixes contain it whole. They must be refused all the same:
    // an id may be reported only after the walk has reached the end of the message.
    const std::string answer = cbor::encode(Object{{"id", 5}, {"result", Array{1, "two", Bytes{"3"}}}});
    for (std::size_t n = 0; n < answer.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(cbor::peek_count(std::string_view(answer).substr(0, n), "id"));
    }
    // Each bad value sits under "result", behind a good id.
    const std::string prefix = from_hex("a26269640566726573756c74");
    // Shows that the prefix becomes a good message once a plain value follows, so the refusals
    // below are due to the value and not to the prefix.
    ASSERT_TRUE(cbor::peek_count(prefix + from_hex("01"), "id"));
    const std::pair<const char*, std::string> values[] = {
        {"reserved additional information", from_hex("1c")},
        {"huge array claim", from_hex("9affffffff")},
        {"huge object claim", from_hex("bb00ffffffffffffff")},
        {"lone break", from_hex("ff")},
        {"mixed chunk in indefinite text", from_hex("7f4161ff")},
        {"unterminated indefinite array", from_hex("9f01")},
        {"simple value 31 in one byte", from_hex("f81f")},
        {"indefinite tag", from_hex("df00")},
        {"nesting past the limit", repeated("\x81", 200) + '\x00'},
        {"tags nested past the limit", repeated("\xd8\x31", 200) + '\x00'},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(cbor::peek_count(prefix + value, "id"));
    }
    // The last row is readable by decode, as the indefinite object in the decoding table shows;
    // here an empty result only means that the lookup leaves it to decoding.
    const std::pair<const char*, std::string> messages[] = {
        {"an array", from_hex("820105")},
        {"trailing bytes", answer + '\x00'},
        {"an indefinite map, which only decoding reads", from_hex("bf62696405ff")},
    };
    for (const auto& [name, bytes] : messages) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(cbor::peek_count(bytes, "id"));
    }
}

// Arrays of floats take a fast path; it must read exactly what the general path reads.
TEST(Cbor, decodes_float_arrays_of_every_width_and_mix) {
    // The mixed rows change width or kind partway, so a fast path that assumes every element looks
    // like the first would misread the rest. In the fourth row it meets the integer only after two
    // floats.
    const DecodeCase cases[] = {
        {"64-bit floats", "82fb3ff8000000000000fbc000000000000000", Array{1.5, -2.0}},
        {"32-bit floats", "82fa3fc00000fa40200000", Array{1.5, 2.5}},
        {"64-bit then 32-bit", "82fb3ff8000000000000fa3fc00000", Array{1.5, 1.5}},
        {"floats then an integer", "83fb3ff8000000000000fa3fc0000001", Array{1.5, 1.5, 1}},
        {"an integer then floats", "8301fb3ff8000000000000fa3fc00000", Array{1, 1.5, 1.5}},
        {"empty", "80", Array{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cbor::decode(from_hex(c.hex));
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, c.want) << to_surql(*got);
    }
}

TEST(Cbor, refuses_every_truncation_of_a_float_array) {
    // 1e-3f has no exact binary value, which does no harm here because only success or failure is
    // checked, not the numbers.
    std::string bytes = cbor::encode(Value(std::vector<float>{0.25f, -1.0f, 3.5f, 1e-3f}));
    ASSERT_TRUE(cbor::decode(bytes));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(cbor::decode(std::string_view(bytes).substr(0, n)));
    }
    // The opposite of a cut: one byte after the last float must be refused too, so the array
    // reader may not ignore what is left over.
    EXPECT_FALSE(cbor::decode(bytes + '\x00'));
}

}  // namespace
}  // namespace platform::surreal
