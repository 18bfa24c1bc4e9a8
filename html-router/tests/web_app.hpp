#pragma once
// The whole web router served on a loopback port over a fresh migrated database, with helpers to
// sign a browser in (a user record and a session record made directly in the database).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/storage/db/session_store.hpp"
#include "common/storage/types/analytics.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "html_router/router_factory.hpp"
#include "html_router/session/auth_session.hpp"
#include "test_server.hpp"
#include "testing/database.hpp"

namespace html_router::testing {

using platform::http::testing::Header;
using platform::http::testing::Reply;
using platform::http::testing::TestClient;
using platform::http::testing::TestServer;
using common::storage::db::SessionStore;
using common::storage::types::User;

class WebApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto fresh = ::testing::database::fresh_database(::testing::database::Transport::Memory, true);
        ASSERT_TRUE(fresh) << fresh.error();
        db_ = std::make_shared<const common::storage::db::SurrealDbClient>(std::move(*fresh));
        auto store = run(common::storage::db::create_session_store(*db_));
        ASSERT_TRUE(store) << store.error().debug();
        store_ = std::make_shared<const SessionStore>(std::move(*store));
        start();
    }

    // (Re)starts the server over the same database: sessions must survive it.
    void start() {
        server_.reset();
        auto openai = std::make_shared<const platform::openai::Client>("key", model_service_url());
        state_ = std::make_shared<const HtmlState>(HtmlState::create(db_, openai, store_, app_config(), nullptr));
        server_.emplace(app_router(state_));
    }

    // Where the model client points; a suite with a fake model service gives its address.
    virtual std::string model_service_url() const { return "http://127.0.0.1:9"; }

    // The configuration the web state is built with.
    virtual common::utils::config::AppConfig app_config() { return {}; }

    // The router the server serves; a suite may add a layer of its own, or the JSON API, around it.
    virtual platform::http::Router app_router(std::shared_ptr<const HtmlState> state) { return html_routes(std::move(state)); }

    template <class T>
    static T run(boost::asio::awaitable<T> work) {
        return ::testing::database::run(std::move(work));
    }

    const common::storage::db::SurrealDbClient& db() const { return *db_; }
    const HtmlState& state() const { return *state_; }
    std::shared_ptr<const HtmlState> state_handle() const { return state_; }
    const SessionStore& store() const { return *store_; }
    std::uint16_t port() const { return server_->port(); }
    TestClient client() const { return TestClient(server_->port()); }

    void store_user(const std::string& user_id) {
        User user;
        user.id = user_id;
        user.email = user_id + "@example.com";
        user.password = "hash";
        user.timezone = "UTC";
        auto stored = run(db().store_item(user));
        EXPECT_TRUE(stored) << stored.error().debug();
    }

    // A stored user and the cookie of a session signed in as that user.
    std::string signed_in_cookie(const std::string& user_id = "user-1") {
        store_user(user_id);
        return session_cookie(user_id);
    }

    // The cookie of a new session signed in as a stored user.
    std::string session_cookie(const std::string& user_id) {
        auto id = common::storage::db::new_session_id();
        common::storage::db::SessionRecord record{*id, {{std::string(session::kUserSessionKey), user_id}}, false,
                                                  store().expiry_from_now(false)};
        EXPECT_TRUE(run(store().save(record)));
        return "session=" + *id;
    }

    // Signs up through the page (the first account becomes administrator); the session cookie.
    std::string sign_up(const std::string& email, const std::string& password = "Secret123") {
        auto reply = client().send(platform::http::beast_http::verb::post, "/signup",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "email=" + email + "&password=" + password + "&timezone=Europe%2FOslo");
        EXPECT_EQ(reply.status, 303u) << reply.body;
        return cookie_of_set(reply);
    }

    // Signs in through the page; the session cookie ("" when refused).
    std::string sign_in(const std::string& email, const std::string& password = "Secret123", bool remember = false,
                        const std::string& cookie = "") {
        std::vector<Header> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) headers.push_back({"Cookie", cookie});
        auto reply = client().send(platform::http::beast_http::verb::post, "/signin", std::move(headers),
                                   "email=" + email + "&password=" + password + (remember ? "&remember_me=on" : ""));
        return reply.status == 303u ? cookie_of_set(reply) : "";
    }

    common::storage::types::Analytics counters() {
        auto current = run(common::storage::types::Analytics::get_current(db()));
        EXPECT_TRUE(current) << current.error().debug();
        return current ? *current : common::storage::types::Analytics{};
    }

private:
    static std::string cookie_of_set(const Reply& reply) {
        auto value = reply.header("Set-Cookie");
        return value.substr(0, value.find(';'));
    }

    std::shared_ptr<const common::storage::db::SurrealDbClient> db_;
    std::shared_ptr<const SessionStore> store_;
    std::shared_ptr<const HtmlState> state_;
    std::optional<TestServer> server_;
};

// "session=<id>" of a Set-Cookie value.
inline std::string cookie_of(const Reply& reply) {
    auto value = reply.header("Set-Cookie");
    return value.substr(0, value.find(';'));
}

}  // namespace html_router::testing
