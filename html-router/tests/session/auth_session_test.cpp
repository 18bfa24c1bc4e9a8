// The authentication layer's user cache: shared through the web state, so what deletes or
// changes a user drops its entry, and short-lived, so an entry nobody dropped soon asks again.

#include <gtest/gtest.h>

#include "web_app.hpp"

namespace html_router::testing {
namespace {

class SignedInSession : public WebApp {};

TEST_F(SignedInSession, a_session_whose_user_was_deleted_is_sent_to_signin_on_its_next_request) {
    auto cookie = signed_in_cookie("user-1");
    auto client = this->client();
    auto signed_in = client.get("/knowledge", {{"Cookie", cookie}});
    EXPECT_NE(signed_in.status, 303u) << signed_in.header("Location");  // and the user is cached now

    // What account deletion does: the record goes, and the cache forgets the user.
    auto deleted = run(db().delete_item<User>("user-1"));
    ASSERT_TRUE(deleted && *deleted);
    state().user_cache->forget("user-1");

    auto next = client.get("/knowledge", {{"Cookie", cookie}});
    EXPECT_EQ(next.status, 303u);
    EXPECT_EQ(next.header("Location"), "/signin");
    auto htmx = client.get("/knowledge", {{"Cookie", cookie}, {"HX-Request", "true"}});
    EXPECT_EQ(htmx.header("HX-Redirect"), "/signin");
}

TEST(UserCache, an_entry_answers_only_within_its_lifetime) {
    User user;
    user.id = "u1";
    session::UserCache lasting(std::chrono::seconds(60));
    lasting.remember(user);
    EXPECT_TRUE(lasting.find("u1"));
    lasting.forget("u1");
    EXPECT_FALSE(lasting.find("u1"));

    session::UserCache expired(std::chrono::seconds(0));
    expired.remember(user);
    EXPECT_FALSE(expired.find("u1")) << "a lapsed entry must ask the database again";
    EXPECT_LE(session::UserCache::kDefaultLifetime, std::chrono::seconds(30))
        << "a user changed elsewhere must not stay signed in for long";
}

}  // namespace
}  // namespace html_router::testing
