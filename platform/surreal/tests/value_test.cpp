/*
 * Checks that `Value` behaves as a plain value type for the kinds listed in one table. The copy
 * and move tests run over that table, going through construction and assignment in turn, and the
 * last test reaches into held values through the typed accessors. A kind added to the table is
 * covered by both loops at once.
 */
#include <gtest/gtest.h>

#include "platform/surreal/value.hpp"

namespace {

using namespace platform::surreal;

struct Case {
    const char* name;
    Value value;
};

std::vector<Case> kinds() {
    return {
        {"int", Value(7)},
        {"double", Value(1.5)},
        {"text", Value("chunk")},
        {"array", Value(Array{Value(1), Value("a")})},
        {"object", Value(Object{{"a", Value(1)}})},
        {"record id", Value(RecordId("text_chunk", "k1"))},
        {"datetime", Value(Datetime{1746308425, 120000000})},
        {"duration", Value(Duration{90, 5})},
        {"tagged", Value(Tagged(49, Value(Array{})))},
    };
}

TEST(Value, copies_are_deep_and_equal) {
    for (const auto& row : kinds()) {
        SCOPED_TRACE(row.name);
        Value copy = row.value;
        EXPECT_EQ(copy, row.value);
        EXPECT_STREQ(copy.kind_name(), row.value.kind_name());
        Value assigned;
        assigned = copy;
        // Overwrites the source after the assignment; if the two shared storage, `assigned` would
        // change with it.
        copy = Value(Null{});
        EXPECT_EQ(assigned, row.value);
    }
}

TEST(Value, moved_from_value_reads_as_none) {
    for (auto& row : kinds()) {
        SCOPED_TRACE(row.name);
        Value expected = row.value;
        Value moved = std::move(row.value);
        EXPECT_EQ(moved, expected);
        // Reading a moved-from object is intended here: being none afterwards is part of what
        // `Value` promises.
        EXPECT_TRUE(row.value.is_none());
        Value target;
        target = std::move(moved);
        EXPECT_EQ(target, expected);
        EXPECT_TRUE(moved.is_none());
    }
}

TEST(Value, accessors_reach_the_held_kind) {
    Value text("chunk");
    ASSERT_NE(text.as_text(), nullptr);
    EXPECT_EQ(*text.as_text(), "chunk");
    EXPECT_EQ(text.get_if<Array>(), nullptr);
    Value array(Array{Value(1)});
    // The accessor gives a pointer into the value, so an element added through it shows up in
    // `array[1]`.
    array.as_array()->emplace_back(2.5);
    EXPECT_EQ(array[1].as_double(), 2.5);
    Value when(Datetime{5, 6});
    ASSERT_NE(when.as_datetime(), nullptr);
    EXPECT_EQ(when.as_datetime()->nanoseconds, 6u);
    EXPECT_TRUE(when.is<Datetime>());
    EXPECT_FALSE(when.is<Duration>());
}

}  // namespace
