/*
 * Two helpers loop over a table, parse each input with or without a base and compare the outcome,
 * tracing the input so that a failure names its row. An ASSERT ends the helper at the first row
 * with the wrong kind of outcome, while an EXPECT mismatch lets the later rows run.
 */
#pragma once
// Walks tables of inputs and the href or the refusal the parser must give.

#include <optional>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text/url.hpp"

namespace platform::text::url_cases {

struct HrefCase {
    std::string_view input;
    std::string_view href;
};

struct RefusalCase {
    std::string_view input;
    UrlError error;
};

inline void expect_hrefs(std::span<const HrefCase> cases, const Url* base = nullptr) {
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::Message() << "input: \"" << row.input << "\"");
        auto url = base ? Url::parse(row.input, *base) : Url::parse(row.input);
        ASSERT_TRUE(url.has_value()) << describe(url.error());
        EXPECT_EQ(url->href(), row.href);
        // A serialised URL is a fixed point of the parser.
        auto again = Url::parse(url->href());
        // That second parse gets no base even when the first had one, so an href resolved from a
        // relative input must stand alone.
        ASSERT_TRUE(again.has_value()) << describe(again.error());
        EXPECT_EQ(again->href(), row.href);
    }
}

inline void expect_refusals(std::span<const RefusalCase> cases, const Url* base = nullptr) {
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::Message() << "input: \"" << row.input << "\"");
        auto url = base ? Url::parse(row.input, *base) : Url::parse(row.input);
        ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
        EXPECT_EQ(url.error(), row.error) << describe(url.error());
    }
}

}  // namespace platform::text::url_cases
