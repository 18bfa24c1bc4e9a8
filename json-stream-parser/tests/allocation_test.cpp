// Feeding the answer must not allocate per character: the answer string grows geometrically and
// the status buffers are reused. Counts every operator new of this test binary while enabled.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "feeding.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// g++ takes the inlined free() for a mismatch with new; it is the pair of the malloc() above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace json_stream_parser {
namespace {

std::size_t allocations_while(JsonStreamParser& parser, const std::string& text) {
    allocations = 0;
    counting = true;
    for (std::size_t pos = 0; pos < text.size();) (void)parser.push_char(next_char(text, pos));
    counting = false;
    return allocations;
}

TEST(JsonStreamParser, answer_text_grows_without_allocating_per_character) {
    JsonStreamParser parser;
    testing::feed(parser, R"({"answer": ")");
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += "word, \\n\xC3\xA9 ";
    // About log2 of 200 KB regrowths of one string; a per-character allocation would be 200,000.
    EXPECT_LT(allocations_while(parser, text), 40u);
    EXPECT_EQ(parser.value().at("answer").get_ref<const std::string&>().size(), text.size());
}

TEST(JsonStreamParser, members_and_keys_reuse_their_buffers) {
    JsonStreamParser parser;
    testing::feed(parser, "{");
    std::string members;
    constexpr std::size_t kMemberEnds = 400;
    for (std::size_t i = 0; i < kMemberEnds / 2; ++i) members += R"("number": 12, "flag": true, )";
    // Only the JSON reader allocates, a few times at each member end; the text is 14 times longer.
    EXPECT_LT(allocations_while(parser, members), kMemberEnds * 4);
    EXPECT_EQ(parser.value(), nlohmann::ordered_json::parse(R"({"number": 12, "flag": true})"));
}

}  // namespace
}  // namespace json_stream_parser
