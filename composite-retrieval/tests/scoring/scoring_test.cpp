// Fusion, normalisation and orderings, with the worked values bit for bit.

#include "composite_retrieval/scoring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace composite_retrieval::scoring {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns leaves no tolerance and also tells 0.0 from -0.0, which == treats as
// equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Fusion, worked_values_hold_bit_for_bit) {
    struct Case { SignalScores scores; float expected; };
    // The rows agree with weights of 0.3, 0.5 and 0.2 by position, plus 0.02 once two signals are
    // present: 0.3 + 0.4 + 0.02 = 0.72. A present zero is not a missing signal, hence 0.02 against
    // 0.0, and three full scores stop at 1.0 instead of 1.02.
    const Case kCases[] = {
        {{std::nullopt, 0.8f, std::nullopt}, 0.4000000059604645f},
        {{std::nullopt, 0.7f, std::nullopt}, 0.35f},
        {{1.0f, 0.8f, std::nullopt}, 0.7200000286102295f},
        {{std::nullopt, 0.9f, 0.6f}, 0.5899999737739563f},
        {{1.0f, 1.0f, 1.0f}, 1.0f},
        {{0.0f, 0.0f, std::nullopt}, 0.02f},
        {{std::nullopt, std::nullopt, std::nullopt}, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.expected);
        EXPECT_EQ(bits(fuse(c.scores, kFusionWeights)), bits(c.expected));
    }
}

TEST(Fusion, vector_point_seven_alone_meets_the_survivor_threshold) {
    // There is no room below: the table above wants exactly 0.35f for this input, so a result one
    // rounding step lower would miss the threshold.
    EXPECT_GE(fuse({std::nullopt, 0.7f, std::nullopt}, kFusionWeights), 0.35f);
}

TEST(Fusion, nan_stays_nan) { EXPECT_TRUE(std::isnan(fuse({std::nullopt, kNaN, std::nullopt}, kFusionWeights))); }

TEST(Normalize, maps_finite_values_to_the_unit_range) {
    struct Case { std::vector<float> in; std::vector<float> out; };
    // Only finite values set the range, so {NaN, 1, 2} maps 1 to 0 and 2 to 1, with NaN going to
    // 0. A range of zero width gives 1 for its values, and positive infinity also gives 1.
    const Case kCases[] = {
        {{2, 4, 6}, {0, 0.5f, 1}},
        {{5}, {1}},
        {{3, 3, 3}, {1, 1, 1}},
        {{kNaN, 1, 2}, {0, 0, 1}},
        {{kNaN, kNaN}, {0, 0}},
        {{kInf, 1, 1}, {1, 1, 1}},
        {{}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(min_max_normalize(c.in), c.out);
    }
}

EntityCandidate entity(std::string id, float fused) {
    EntityCandidate c;
    c.entity.id = std::move(id);
    c.fused = fused;
    return c;
}

std::vector<std::string> ids(const std::vector<EntityCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.entity.id);
    return out;
}

TEST(Orderings, equal_scores_order_by_id_bytewise_with_prefix_first) {
    // "b" leads by score alone. The rest tie at 0.5 and go by unsigned byte: 0x42, 0x61, then
    // 0xC3; with signed bytes the last one would come first.
    std::vector<EntityCandidate> list{entity("ab", 0.5f), entity("\xC3\xA9", 0.5f), entity("a", 0.5f),
                                      entity("b", 0.9f), entity("B", 0.5f)};
    sort_entity_candidates(list);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "B", "a", "ab", "\xC3\xA9"}));
}

TEST(Orderings, nan_scores_sort_last_and_the_sort_stays_consistent) {
    std::vector<EntityCandidate> list;
    // Every third score is NaN, 22 of 64. A plain < on such scores is not a strict weak ordering,
    // which std::sort requires.
    for (int i = 0; i < 64; ++i) list.push_back(entity("e" + std::to_string(100 + i), i % 3 == 0 ? kNaN : float(i % 7) / 7));
    sort_entity_candidates(list);
    bool seen_nan = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::isnan(list[i].fused)) seen_nan = true;
        else EXPECT_FALSE(seen_nan) << "a number after a NaN at " << i;
        // Pairs with a NaN are skipped, since >= is false for them whatever their order.
        if (i > 0 && !std::isnan(list[i].fused) && !std::isnan(list[i - 1].fused))
            EXPECT_GE(list[i - 1].fused, list[i].fused);
    }
    EXPECT_TRUE(seen_nan);
    EXPECT_TRUE(score_ties(0.0f, -0.0f));
    EXPECT_TRUE(score_ties(kNaN, kNaN));
    EXPECT_TRUE(score_before(0.1f, kNaN));
    EXPECT_FALSE(score_before(kNaN, 0.1f));
}

TEST(Orderings, chunk_score_order_keeps_equal_scores_in_place) {
    std::vector<ChunkCandidate> list(3);
    list[0].chunk.id = "z";
    list[1].chunk.id = "a";
    list[2].chunk.id = "m";
    // "z" stands before "a" in the input, so a tie broken by id would swap them; this order must
    // be stable instead.
    list[0].fused = list[1].fused = 0.5f;
    list[2].fused = 0.9f;
    sort_chunks_by_score(list);
    EXPECT_EQ(list[0].chunk.id, "m");
    EXPECT_EQ(list[1].chunk.id, "z");
    EXPECT_EQ(list[2].chunk.id, "a");
}

}  // namespace
}  // namespace composite_retrieval::scoring
