#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "testing/fake_model_service.hpp"

namespace testing {
namespace {

TEST(FakeEmbedding, is_a_deterministic_unit_vector_of_the_requested_size) {
    for (std::size_t dims : {1u, 3u, 1536u}) {
        SCOPED_TRACE(dims);
        auto a = fake_embedding("same text", dims);
        ASSERT_EQ(a.size(), dims);
        EXPECT_EQ(a, fake_embedding("same text", dims));
        EXPECT_NE(a, fake_embedding("other text", dims));
        double norm = std::sqrt(std::inner_product(a.begin(), a.end(), a.begin(), 0.0));
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
}

}  // namespace
}  // namespace testing
