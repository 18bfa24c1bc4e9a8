// The authentication layer's user cache: shared through the web state, so what deletes or
// changes a user drops its entry, and short-lived, so an entry nobody dropped soon asks again.
// The cookie session layer never writes back a session that was ended while a request ran.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "html_router/session/cookie_session.hpp"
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

// One route behind the session layer that changes its session, then waits until the test lets it
// answer: a request in flight.
class SessionInFlight : public WebApp {
protected:
    platform::http::Router app_router(std::shared_ptr<const HtmlState> state) override {
        platform::http::Router router;
        router.get("/slow", [this](platform::http::Request& request) -> boost::asio::awaitable<platform::http::Response> {
            if (auto* session = request.extensions().get<session::Session>()) session->insert("seen", true);
            entered_ = true;
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
            while (!release_) {
                wait.expires_after(std::chrono::milliseconds(5));
                co_await wait.async_wait(boost::asio::use_awaitable);
            }
            co_return platform::http::Response::text(platform::http::beast_http::status::ok, "done");
        });
        router.layer(session::cookie_session_layer(state->session_store));
        return router;
    }

    // A session signed in as the user, kept under the user as sign-in keeps it.
    std::string users_session(const std::string& user_id) {
        auto id = common::storage::db::new_session_id();
        common::storage::db::SessionRecord record{*id, {{std::string(session::kUserSessionKey), user_id}}, false,
                                                  store().expiry_from_now(false), user_id};
        EXPECT_TRUE(run(store().save(record)));
        return "session=" + *id;
    }

    std::atomic<bool> entered_ = false;
    std::atomic<bool> release_ = false;
};

TEST_F(SessionInFlight, a_session_ended_while_a_request_runs_is_not_written_again) {
    store_user("user-1");
    auto cookie = users_session("user-1");
    const auto id = cookie.substr(cookie.find('=') + 1);
    Reply reply;
    std::thread request([&] { reply = client().get("/slow", {{"Cookie", cookie}}); });
    while (!entered_) std::this_thread::yield();
    // What a password change elsewhere does to the user's sessions.
    ASSERT_TRUE(run(store().destroy_all_for_user("user-1")));
    release_ = true;
    request.join();

    EXPECT_EQ(reply.status, 200u);
    EXPECT_NE(reply.header("Set-Cookie").find("Max-Age=0"), std::string::npos) << reply.header("Set-Cookie");
    auto loaded = run(store().load(id));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_FALSE(*loaded) << "the ended session came back";

    // A live session is still written.
    auto live = users_session("user-1");
    release_ = true;
    auto kept = client().get("/slow", {{"Cookie", live}});
    EXPECT_NE(kept.header("Set-Cookie").find(live + ";"), std::string::npos) << kept.header("Set-Cookie");
    auto again = run(store().load(live.substr(live.find('=') + 1)));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->data.value("seen", false), true);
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
