// Our encoder against @surrealdb/cbor, SurrealDB's own JavaScript codec, on a table of values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "print.hpp"
#include "platform/surreal/cbor.hpp"

namespace platform::surreal {
namespace {

// One value written twice: as our type, and as the JavaScript expression that must build the same
// value for the other codec.
struct OracleCase {
    const char* name;
    Value value;
    const char* js;
};

std::vector<OracleCase> oracle_cases() {
    Uuid uuid = *Uuid::parse("0190d4b2-7c3a-7def-8abc-0123456789ab");
    std::vector<float> embedding;
    // Most of these quotients have no exact binary form, so the row also tests rounding. i + 0.5
    // and 7 are exact as floats, which leaves the division as the one rounded step, and
    // Math.fround rounds to the same float on the other side.
    for (int i = 0; i < 1536; ++i) embedding.push_back((static_cast<float>(i) + 0.5f) / 7.0f);
    // The rows favour edges. 2^53 + 1 is the first integer a JavaScript number cannot hold, hence
    // the `n` of a BigInt. The object with keys b, a, c shows that fields keep their order instead
    // of being sorted.
    return {
        {"none", Value::none(), "new Tagged(6, null)"},
        {"null", Value::null(), "null"},
        {"bool", true, "true"},
        {"small negative", -25, "-25"},
        {"int64 min", INT64_MIN, "-9223372036854775808n"},
        {"uint64 max", UINT64_MAX, "18446744073709551615n"},
        {"2^53 plus one", (std::int64_t{1} << 53) + 1, "9007199254740993n"},
        {"double", 1.5, "1.5"},
        {"tiny double", 1e-300, "1e-300"},
        {"text with non-ASCII", "h\xC3\xA9llo \xE2\x9C\x93", "'h\xC3\xA9llo \xE2\x9C\x93'"},
        {"long text", std::string(300, 'x'), "'x'.repeat(300)"},
        {"bytes", Bytes{"\x01\x02\xff"}, "new Uint8Array([1, 2, 255])"},
        {"array", Array{1, "a", Array{}}, "[1, 'a', []]"},
        {"object in order", Object{{"b", 1}, {"a", "x"}, {"c", Value::null()}}, "{b: 1, a: 'x', c: null}"},
        {"table", Table{"user"}, "new Tagged(7, 'user')"},
        {"record id, text key", RecordId("user", "abc"), "new Tagged(8, ['user', 'abc'])"},
        {"record id, number key", RecordId("t", -7), "new Tagged(8, ['t', -7])"},
        {"record id, object key", RecordId("t", Object{{"a", 1}}), "new Tagged(8, ['t', {a: 1}])"},
        {"uuid", uuid,
         "new Tagged(37, new Uint8Array([0x01,0x90,0xd4,0xb2,0x7c,0x3a,0x7d,0xef,0x8a,0xbc,0x01,0x23,0x45,0x67,0x89,"
         "0xab]))"},
        {"decimal", Decimal{"-12.500"}, "new Tagged(10, '-12.500')"},
        {"datetime", Datetime{1700000000, 123456789}, "new Tagged(12, [1700000000, 123456789])"},
        {"duration", Duration{5400, 7}, "new Tagged(14, [5400, 7])"},
        {"range", Tagged{49, Array{Tagged{50, 1}, Tagged{51, 10}}}, "new Tagged(49, [new Tagged(50, 1), new Tagged(51, 10)])"},
        {"geometry", Tagged{88, Array{0.5, 1.25}}, "new Tagged(88, [0.5, 1.25])"},
        {"record with an embedding",
         Object{{"id", "a"}, {"created_at", Datetime{1, 2}}, {"embedding", embedding}, {"gone", Value::none()}},
         "{id: 'a', created_at: new Tagged(12, [1, 2]), embedding: Array.from({length: 1536}, (_, i) => "
         "Math.fround((i + 0.5) / 7)), gone: new Tagged(6, null)}"},
    };
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each value is checked three ways: our bytes equal theirs, our bytes survive their decoding and
// re-encoding, and our decoder turns their bytes back into the value. A mistake shared by our
// encoder and decoder would pass a plain round trip, but not this.
TEST(CborOracle, encodes_like_the_official_codec_and_it_reads_ours_back) {
    const char* source = std::getenv("VELKA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VELKA_SOURCE_DIR is set by CTest";
    auto script = std::filesystem::path(source) / "platform/surreal/tests/cbor_oracle.mjs";
    auto cases = oracle_cases();

    nlohmann::json input = nlohmann::json::array();
    for (const auto& c : cases) input.push_back({{"expr", c.js}, {"ours", testing::to_hex(cbor::encode(c.value))}});
    // The process id keeps test processes that run at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("cbor_oracle_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(dir / "in.json") << input.dump();
    std::string command = "node '" + script.string() + "' < '" + (dir / "in.json").string() + "' > '" +
                          (dir / "out.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto output = nlohmann::json::parse(read_file(dir / "out.json"));
    std::filesystem::remove_all(dir);

    // Results are matched to cases by position, so the counts must agree before anything is
    // indexed.
    ASSERT_EQ(output.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string ours = input[i]["ours"];
        // Hex of a whole record is long; the first difference is what matters.
        auto first_difference = [&](const std::string& theirs) {
            // mismatch() stops at the end of the shorter string, so `at` is within both and
            // substr() cannot throw. Forty hex digits show 20 bytes from there.
            auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end()).first - ours.begin();
            return ours.substr(at, 40) + " vs " + theirs.substr(at, 40);
        };
        std::string theirs = output[i]["theirs"], reread = output[i]["reread"];
        // Comparing to a bool keeps the test framework from printing both strings whole; the
        // embedding alone has 1536 numbers.
        EXPECT_EQ(ours == theirs, true) << "encoding differs: " << first_difference(theirs);
        EXPECT_EQ(ours == reread, true) << "re-encoding after their decoding differs: " << first_difference(reread);
        // Decodes their bytes rather than ours, so this holds even for a case whose encodings
        // differ.
        auto back = cbor::decode(testing::from_hex(output[i]["theirs"].get<std::string>()));
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, cases[i].value);
    }
}

}  // namespace
}  // namespace platform::surreal
