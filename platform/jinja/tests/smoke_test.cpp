/*
 * Renders a template held in memory and checks that this .html name gets its value HTML-escaped.
 */
#include <gtest/gtest.h>
#include "platform/jinja/environment.hpp"
using namespace platform::jinja;
TEST(smoke, renders) {
    Environment env;
    ASSERT_TRUE(env.add_template("a.html", "Hello {{ name }}!"));
    auto r = env.render("a.html", Value(Map{{"name", Value("<w>")}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "Hello &lt;w&gt;!");
}
