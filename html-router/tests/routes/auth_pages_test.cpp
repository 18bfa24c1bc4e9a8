// Sign-up, sign-in and sign-out through the web router on the real engine.

#include <gtest/gtest.h>

#include "common/storage/types/user.hpp"
#include "web_app.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Each form POST has to pass this header itself, so the router reads a body such as
// "email=a&password=b" as form fields.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

// Shared helpers for the tests below, which drive the router as a browser would and then look into
// the session store and database directly. A cookie is handled as the bare "name=value" pair, as
// sent back in a Cookie header.
class AuthPages : public WebApp {
protected:
    // "name=abc" gives "abc". Without a '=' the npos + 1 wraps to 0 and the whole string comes
    // back. Attributes must already be cut off, or they would end up in the id.
    std::string session_id(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

    // The load result has two layers: whether the load worked, and whether a record exists.
    // ASSERT_TRUE can't be used in a function that returns a value, so a miss is recorded as a
    // failure and a default record lets the test go on.
    common::storage::db::SessionRecord session(const std::string& cookie) {
        auto loaded = run(store().load(session_id(cookie)));
        EXPECT_TRUE(loaded && *loaded) << cookie;
        return loaded && *loaded ? **loaded : common::storage::db::SessionRecord{};
    }

    // Asks a page that needs an account; any status other than 200 counts as signed out.
    bool signed_in(const std::string& cookie) { return client().get("/account", {{"Cookie", cookie}}).status == 200u; }

    void set_registrations(bool open) {
        auto answer = run(db().query("UPDATE system_settings:current SET registrations_enabled = $open",
                                     platform::surreal::Object{{"open", open}}));
        // A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(common::storage::types::expect_ok(answer, 0));
    }
};

// The order of the two sign-ups matters: only the account created first gets the administrator
// flag.
TEST_F(AuthPages, the_first_account_is_administrator_and_sign_up_signs_in) {
    auto first = sign_up("ada@example.com");
    auto second = sign_up("bob@example.com");
    EXPECT_TRUE(signed_in(first));
    EXPECT_TRUE(signed_in(second));
    // Authenticating directly against the database shows what was stored, independent of the
    // sessions.
    auto ada = run(common::storage::types::User::authenticate("ada@example.com", "Secret123", db()));
    auto bob = run(common::storage::types::User::authenticate("bob@example.com", "Secret123", db()));
    ASSERT_TRUE(ada && bob);
    EXPECT_TRUE(ada->admin);
    EXPECT_FALSE(bob->admin);
    EXPECT_EQ(ada->timezone, "Europe/Oslo");
    EXPECT_EQ(session(first).user_id, ada->id);
    EXPECT_FALSE(session(first).long_term);
}

TEST_F(AuthPages, sign_up_cycles_the_session_id) {
    auto visitor = client().get("/signin");
    // Keeps the part before the first ';', so "a=1; Path=/" becomes "a=1". A missing header gives
    // an empty string, which the next line catches.
    auto before = visitor.header("Set-Cookie").substr(0, visitor.header("Set-Cookie").find(';'));
    ASSERT_FALSE(before.empty());
    auto reply = client().send(verb::post, "/signup", {kForm, {"Cookie", before}},
                               "email=ada@example.com&password=Secret123&timezone=UTC");
    ASSERT_EQ(reply.status, 303u);
    auto after = cookie_of(reply);
    EXPECT_NE(after, before);
    // value() unwraps the load result, so this checks that no record is left under the old id. An
    // id handed out before sign-up must not turn into a signed-in one.
    EXPECT_FALSE(run(store().load(session_id(before))).value());
    EXPECT_TRUE(signed_in(after));
}

TEST_F(AuthPages, sign_up_failures_show_a_generic_text_and_closed_registrations_their_own) {
    sign_up("ada@example.com");
    auto duplicate = client().send(verb::post, "/signup", {kForm}, "email=ada@example.com&password=x&timezone=UTC");
    EXPECT_EQ(duplicate.status, 200u);
    EXPECT_EQ(duplicate.header("Content-Type"), "text/html; charset=utf-8");
    // The text doesn't reveal that the address is already taken.
    EXPECT_EQ(duplicate.body, "<p>Could not create the account</p>");
    EXPECT_FALSE(duplicate.has_header("Set-Cookie"));

    set_registrations(false);
    // Bob's address is new, so this refusal comes from the setting and not from a duplicate.
    auto closed = client().send(verb::post, "/signup", {kForm}, "email=bob@example.com&password=x&timezone=UTC");
    EXPECT_EQ(closed.body, "<p>Authorization error: Registration is not allowed</p>");
    EXPECT_FALSE(run(common::storage::types::User::authenticate("bob@example.com", "x", db())));
    EXPECT_EQ(client().get("/signup").status, 200u);  // the page itself stays
}

TEST_F(AuthPages, refused_sign_ins_answer_alike_and_leave_the_session_alone) {
    auto ada = sign_up("ada@example.com");
    // A wrong password, an unknown address, and the right password with the address in another
    // case: addresses are matched case-sensitively.
    const char* bodies[] = {"email=ada@example.com&password=wrong", "email=nobody@example.com&password=Secret123",
                            "email=ADA@example.com&password=Secret123"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // Ada's valid cookie goes along, so a refusal that touched her session would show in the
        // last check.
        auto reply = client().send(verb::post, "/signin", {kForm, {"Cookie", ada}}, body);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "<p>Incorrect email or password </p>");
        EXPECT_FALSE(reply.has_header("Set-Cookie"));
    }
    EXPECT_TRUE(signed_in(ada));
}

TEST_F(AuthPages, each_sign_in_cycles_the_session_and_sets_or_clears_the_long_term_mark) {
    sign_up("ada@example.com");
    auto remembered = sign_in("ada@example.com", "Secret123", true);
    ASSERT_FALSE(remembered.empty());
    EXPECT_TRUE(session(remembered).long_term);
    // Signing in again with the remembered cookie must replace that session, not just clear its
    // mark.
    auto again = sign_in("ada@example.com", "Secret123", false, remembered);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, remembered);
    EXPECT_FALSE(run(store().load(session_id(remembered))).value());
    EXPECT_FALSE(session(again).long_term);
    // Only "on" ticks the box.
    auto reply = client().send(verb::post, "/signin", {kForm}, "email=ada@example.com&password=Secret123&remember_me=true");
    EXPECT_FALSE(session(cookie_of(reply)).long_term);
}

TEST_F(AuthPages, sign_in_switches_the_session_to_the_other_account) {
    auto ada = sign_up("ada@example.com");
    sign_up("bob@example.com");
    // Ada's cookie is sent with Bob's credentials; the resulting session must belong to Bob.
    auto bob = sign_in("bob@example.com", "Secret123", false, ada);
    auto page = client().get("/account", {{"Cookie", bob}});
    EXPECT_NE(page.body.find("bob@example.com"), std::string::npos);
}

TEST_F(AuthPages, the_forms_are_whole_pages_or_their_body_for_a_boosted_navigation) {
    struct Case { const char* path; const char* title; const char* marker; };
    for (auto [path, title, marker] : {Case{"/signin", "Velka - Sign in", "Remember me"},
                                       Case{"/signup", "Velka - Sign up", "Create Account"}}) {
        SCOPED_TRACE(path);
        auto page = client().get(path, {{"HX-Request", "true"}});
        EXPECT_EQ(page.status, 200u);
        EXPECT_NE(page.body.find(std::string("<title>") + title + "</title>"), std::string::npos);
        // A boosted request swaps only the body, so the head and the navigation bar are left out
        // here, while HX-Request alone still gets the whole page.
        auto boosted = client().get(path, {{"HX-Request", "true"}, {"HX-Boosted", "true"}});
        EXPECT_EQ(boosted.body.find("<head>"), std::string::npos);
        EXPECT_NE(boosted.body.find(marker), std::string::npos);
        EXPECT_EQ(boosted.body.find("nb-navbar"), std::string::npos);
    }
    auto ada = sign_up("ada@example.com");
    // An account already signed in is sent home. The target is in HX-Redirect because the browser
    // would follow a 3xx inside the htmx request itself, without changing the page.
    auto htmx = client().get("/signin", {{"Cookie", ada}, {"HX-Request", "true"}});
    EXPECT_EQ(htmx.header("HX-Redirect"), "/");
}

TEST_F(AuthPages, sign_out_ends_the_session_for_good) {
    auto ada = sign_up("ada@example.com");
    auto out = client().get("/signout", {{"Cookie", ada}, {"HX-Request", "true"}});
    EXPECT_EQ(out.header("HX-Redirect"), "/");
    EXPECT_FALSE(run(store().load(session_id(ada))).value());
    // The client still sends the old cookie; it fails because the record is gone on the server.
    EXPECT_FALSE(signed_in(ada));
}

}  // namespace
}  // namespace html_router::testing
