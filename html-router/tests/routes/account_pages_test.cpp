// The account page and its actions through the web router on the real engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/storage/store.hpp"
#include "common/storage/types/conversation.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/user.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using common::storage::types::User;
using platform::http::beast_http::verb;

// Drives the account page as a browser would and then looks behind it, into the database, the
// session store's effect and the files on disk. Accounts are made through sign-up, and the
// returned cookies stand for separate browsers, so a test can hold two sessions of one user and
// see which of them survive a change. Cookies are passed by hand on fresh clients, so a test
// chooses the session for each request. The first account signed up in a test is the
// administrator, which makes the order of sign-ups part of the deletion tests.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

// An option as the page writes it ("/" escaped).
std::string option(std::string zone, bool selected) {
    // The replacement contains no slash itself, so searching on from the same position cannot
    // loop. Europe/Oslo becomes Europe&#x2f;Oslo.
    for (auto at = zone.find('/'); at != std::string::npos; at = zone.find('/', at)) zone.replace(at, 1, "&#x2f;");
    // The closing bracket is part of the text in both forms, so looking for an unselected option
    // does not match a selected one.
    return "<option value=\"" + zone + "\"" + (selected ? " selected>" : ">");
}

class AccountPages : public WebApp {
protected:
    // The guard answers a dead or unknown session with a redirect, so 200 means the session behind
    // the cookie is still alive.
    bool signed_in(const std::string& cookie) { return client().get("/account", {{"Cookie", cookie}}).status == 200u; }

    // Reads the user afresh by authenticating, so the password has to be the one in force. On
    // failure the test is marked as failed and an empty User is returned, which lets the caller's
    // remaining checks run.
    User stored(const std::string& email, const std::string& password = "Secret123") {
        auto user = run(User::authenticate(email, password, db()));
        EXPECT_TRUE(user) << email;
        return user ? *user : User{};
    }

    // Unlike stored(), this records no failure. It is also false when the password was changed, so
    // it tells of existence only for accounts that still have the first password.
    bool stored_exists(const std::string& email) { return run(User::authenticate(email, "Secret123", db())).has_value(); }
};

TEST_F(AccountPages, the_page_shows_the_email_and_every_zone_with_the_stored_one_selected) {
    auto ada = sign_up("ada@example.com");
    auto page = client().get("/account", {{"Cookie", ada}});
    ASSERT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title>Velka - Account</title>"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"ada@example.com\""), std::string::npos);
    EXPECT_NE(page.body.find(option("Europe/Oslo", true)), std::string::npos);
    auto first = page.body.find(option("Africa/Abidjan", false));
    auto last = page.body.find(option("Zulu", false));
    EXPECT_NE(first, std::string::npos);
    // Both positions are checked before they are compared, because npos is the largest value: a
    // missing last zone would otherwise pass as coming after the first.
    EXPECT_NE(last, std::string::npos);
    EXPECT_LT(first, last);
    EXPECT_NE(page.body.find("Create API-Key"), std::string::npos);
}

TEST_F(AccountPages, an_api_key_is_shown_once_and_only_its_digest_is_kept) {
    auto ada = sign_up("ada@example.com");
    auto issued = client().send(verb::post, "/set-api-key", {{"Cookie", ada}, {"HX-Request", "true"}});
    ASSERT_EQ(issued.status, 200u) << issued.body;
    // The match holds iterators into issued.body, so the reply must stay alive and unchanged for
    // as long as key is used.
    std::smatch key;
    ASSERT_TRUE(std::regex_search(issued.body, key, std::regex("vk_[0-9a-f]{32}")));
    EXPECT_EQ(issued.body.find("<html"), std::string::npos);  // the block only
    EXPECT_NE(issued.body.find("copy_api_key_btn"), std::string::npos);

    auto found = run(User::find_by_api_key(key.str(), db()));
    // The outer test says that the lookup ran, the inner one that it found a user.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->email, "ada@example.com");
    // The page afterwards tells only that a key exists: neither the key nor its digest.
    auto page = client().get("/account", {{"Cookie", ada}});
    EXPECT_EQ(page.body.find(key.str()), std::string::npos);
    // What is stored is compared separately from the key that was shown, since the page could leak
    // either of them.
    EXPECT_EQ(page.body.find(*stored("ada@example.com").api_key), std::string::npos);
    EXPECT_NE(page.body.find("An API key is set"), std::string::npos);
    EXPECT_EQ(page.body.find("Create API-Key"), std::string::npos);
}

TEST_F(AccountPages, the_time_zone_goes_through_validation_and_the_answer_selects_it) {
    auto ada = sign_up("ada@example.com");
    struct Case { const char* sent; const char* kept; };
    // An unknown zone is not refused but stored as UTC. Paris comes first so that the UTC of the
    // second case must have been written by it and cannot be a leftover.
    for (auto [sent, kept] : {Case{"Europe%2FParis", "Europe/Paris"}, Case{"Mars%2FOlympus", "UTC"}}) {
        SCOPED_TRACE(sent);
        auto reply = client().send(verb::patch, "/update-timezone", {{"Cookie", ada}, kForm}, std::string("timezone=") + sent);
        ASSERT_EQ(reply.status, 200u);
        // The answer is the select element alone, to be swapped into the page; up to 19
        // characters, such as template whitespace, may stand before it. A missing element gives
        // npos, which is not below 20.
        EXPECT_TRUE(reply.body.starts_with("<select") || reply.body.find("<select") < 20) << reply.body.substr(0, 80);
        EXPECT_NE(reply.body.find(option(kept, true)), std::string::npos);
        EXPECT_EQ(stored("ada@example.com").timezone, kept);
        // The next page of the session reads the stored zone, not a cached one.
        auto page = client().get("/account", {{"Cookie", ada}});
        EXPECT_NE(page.body.find(option(kept, true)), std::string::npos);
    }
}

TEST_F(AccountPages, a_password_change_checks_the_old_one_and_ends_the_other_sessions) {
    auto here = sign_up("ada@example.com");
    auto elsewhere = sign_in("ada@example.com");
    ASSERT_TRUE(signed_in(elsewhere));

    auto form = client().get("/change-password", {{"Cookie", here}});
    EXPECT_NE(form.body.find("name=\"old_password\""), std::string::npos);
    auto wrong = client().send(verb::patch, "/change-password", {{"Cookie", here}, kForm, {"HX-Request", "true"}},
                               "old_password=nope&new_password=Other456");
    EXPECT_EQ(wrong.status, 204u);
    EXPECT_NE(wrong.header("HX-Trigger").find("Unauthorized"), std::string::npos);
    // A refused change must not have ended sessions yet: the old password is checked first.
    EXPECT_TRUE(signed_in(elsewhere));

    // The form carries a field that the reader does not know, and it is ignored.
    auto changed = client().send(verb::patch, "/change-password", {{"Cookie", here}, kForm},
                                 "old_password=Secret123&new_password=Other456&confirm=ignored");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_NE(changed.body.find("Change Password"), std::string::npos);
    // The browser that made the change stays signed in, but under a new session. Its former cookie
    // ends together with that of the other browser, so a copy of it is of no use afterwards.
    auto renewed = cookie_of(changed);
    EXPECT_NE(renewed, here);
    EXPECT_TRUE(signed_in(renewed));
    EXPECT_FALSE(signed_in(here));
    EXPECT_FALSE(signed_in(elsewhere));
    EXPECT_FALSE(run(User::authenticate("ada@example.com", "Secret123", db())));
    EXPECT_TRUE(run(User::authenticate("ada@example.com", "Other456", db())));
}

TEST_F(AccountPages, deleting_the_account_removes_its_records_files_and_sessions) {
    // Signing up Bob first makes Ada an ordinary member. As the only administrator she would be
    // refused the deletion tested here.
    auto bob = sign_up("bob@example.com");  // the administrator
    auto here = sign_up("ada@example.com");
    auto elsewhere = sign_in("ada@example.com");
    // The id is fetched now because the account can no longer be authenticated once it is deleted,
    // while the checks below still need it.
    auto ada = stored("ada@example.com");
    ASSERT_TRUE(run(db().store_item(common::storage::types::Conversation::make(ada.id, "mine"))));
    common::utils::config::AppConfig config;  // the web state's: data below ./data
    // The location begins with the user's id, which is what ties the file to the account when its
    // files are removed.
    ASSERT_TRUE(run(common::storage::store::put_bytes_at(ada.id + "/f/a.txt", "bytes", config)));
    auto file = common::storage::store::disk_path_for(ada.id + "/f/a.txt", config).value();
    ASSERT_TRUE(std::filesystem::exists(file));

    auto deleted = client().send(verb::delete_, "/delete-account", {{"Cookie", here}, {"HX-Request", "true"}});
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.header("HX-Redirect"), "/");
    EXPECT_FALSE(run(User::load_user(ada.id, db())));
    auto conversations = run(User::get_user_conversations(ada.id, db()));
    // The query has to succeed and give an empty list; a failed query must not pass as no
    // conversations.
    ASSERT_TRUE(conversations);
    EXPECT_TRUE(conversations->empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    for (const auto& cookie : {here, elsewhere}) {
        EXPECT_EQ(client().get("/account", {{"Cookie", cookie}}).header("Location"), "/signin");
    }
    // A refused sign-in yields an empty cookie.
    EXPECT_TRUE(sign_in("ada@example.com").empty());
    EXPECT_TRUE(signed_in(bob));
}

TEST_F(AccountPages, the_only_administrator_cannot_delete_their_account_until_another_exists) {
    auto ada = sign_up("ada@example.com");  // the first account: administrator
    auto bob = sign_up("bob@example.com");
    auto refused = client().send(verb::delete_, "/delete-account", {{"Cookie", ada}, {"HX-Request", "true"}});
    EXPECT_EQ(refused.status, 204u);  // the toast of a refusal
    EXPECT_NE(refused.header("HX-Trigger").find("You are the only administrator, so this account cannot be deleted "
                                                "while no other administrator exists."),
              std::string::npos)
        << refused.header("HX-Trigger");
    EXPECT_TRUE(run(User::load_user(stored("ada@example.com").id, db())));
    EXPECT_TRUE(signed_in(ada));

    // A member's own deletion is not held up by it.
    auto carol = sign_up("carol@example.com");
    EXPECT_EQ(client().send(verb::delete_, "/delete-account", {{"Cookie", carol}, {"HX-Request", "true"}}).status, 200u);
    EXPECT_FALSE(stored_exists("carol@example.com"));

    // Promotes Bob directly in the database. The helper checks the outcome of the statement
    // itself, since an answer can arrive although a statement in it failed.
    ASSERT_TRUE(common::storage::types::expect_all_ok(
        run(db().query("UPDATE user SET admin = true WHERE email = 'bob@example.com';"))));
    // The same request that was refused above now succeeds, and the second administrator is the
    // only thing that changed for Ada.
    auto deleted = client().send(verb::delete_, "/delete-account", {{"Cookie", ada}, {"HX-Request", "true"}});
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.header("HX-Redirect"), "/");
    EXPECT_FALSE(stored_exists("ada@example.com"));
    EXPECT_TRUE(signed_in(bob));
}

}  // namespace
}  // namespace html_router::testing
