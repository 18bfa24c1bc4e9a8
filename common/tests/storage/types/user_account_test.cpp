// Account operations on the real engine: sign-up and the first administrator, sign-in, password,
// API keys kept as digests, time zones and loading a session's user.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>

#include "common/storage/types/user.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using surreal::Object;

class UserAccounts : public ::testing::database::DatabaseTest {
protected:
    // Asks the base fixture for a migrated database, since these tests rely on the user table's
    // definition and on the settings record that sign-up reads.
    bool migrated() const override { return true; }

    // Creates an account with the fixed password "secret pass", which the sign-in tests repeat. On
    // failure it records the error and returns an empty User, so the calling test goes on.
    User sign_up(std::string email, std::string zone = "Europe/Oslo") {
        auto user = run(User::create_new(std::move(email), "secret pass", db(), std::move(zone)));
        EXPECT_TRUE(user) << user.error().display();
        return user ? *user : User{};
    }

    // GROUP ALL over an empty selection may give no row at all, so a missing row counts as 0. A
    // failed query also ends as 0, but is recorded as a failure first.
    std::int64_t user_count() {
        auto answer = run(db().query("SELECT count() AS count FROM user GROUP ALL"));
        auto row = take_one<CountResult>(answer, 0);
        EXPECT_TRUE(row);
        return row && *row ? (*row)->count : 0;
    }

    // The ASSERT below can be used because this returns void; it leaves just this helper, not the
    // test that called it.
    void set_registrations(bool open) {
        Object params{{"open", open}};
        auto answer = run(db().query("UPDATE system_settings:current SET registrations_enabled = $open", std::move(params)));
        ASSERT_TRUE(expect_ok(answer, 0));
    }
};

TEST_F(UserAccounts, first_account_is_admin_and_later_ones_are_not) {
    auto first = sign_up("ada@example.com");
    auto second = sign_up("bob@example.com");
    EXPECT_TRUE(first.admin);
    EXPECT_FALSE(second.admin);
    EXPECT_FALSE(first.anonymous);
    EXPECT_FALSE(first.api_key);
    EXPECT_EQ(first.created_at, first.updated_at);
    EXPECT_EQ(first.timezone, "Europe/Oslo");
    // Checks that the returned record carries a hash, not the password that was passed in.
    EXPECT_TRUE(first.password.starts_with("$argon2"));
    EXPECT_EQ(run(User::load_user(first.id, db())).value(), first);
}

TEST_F(UserAccounts, two_racing_first_sign_ups_give_one_admin) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Emptying the table makes both sign-ups of the round candidates for first account again.
        // Five rounds give the two coroutines several chances to overlap.
        run(db().query("DELETE user"));
        // The lambda is kept in a named variable because a coroutine lambda reads its captures
        // from the closure object, which has to live until the coroutine ends.
        auto race = [&]() -> asio::awaitable<std::vector<Result<User>>> {
            auto executor = co_await asio::this_coro::executor;
            // With deferred, nothing starts here. The parallel group launches both operations
            // together, and that is what makes them race.
            auto a = asio::co_spawn(executor, User::create_new("a@example.com", "pw", db(), "UTC"), asio::deferred);
            auto b = asio::co_spawn(executor, User::create_new("b@example.com", "pw", db(), "UTC"), asio::deferred);
            // Waits for both, so neither sign-up is cancelled when the other finishes. Both must
            // succeed; losing the race costs the admin role, not the account.
            auto [order, ea, ra, eb, rb] = co_await asio::experimental::make_parallel_group(std::move(a), std::move(b))
                                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            co_return std::vector<Result<User>>{std::move(ra), std::move(rb)};
        };
        auto users = run(race());
        int admins = 0;
        for (const auto& user : users) {
            ASSERT_TRUE(user) << user.error().display();
            admins += user->admin;
        }
        EXPECT_EQ(admins, 1);
        // The sum above counts what the callers were told, this query what was stored. The two
        // could differ if a record changed after it was returned.
        auto answer = run(db().query("SELECT count() AS count FROM user WHERE admin = true GROUP ALL"));
        EXPECT_EQ(take_one<CountResult>(answer, 0).value()->count, 1);
    }
}

TEST_F(UserAccounts, sign_up_refusals) {
    sign_up("ada@example.com");
    auto taken = run(User::create_new("ada@example.com", "other", db(), "UTC"));
    ASSERT_FALSE(taken);
    // The duplicate is reported as a database error, and the count shows that no second record was
    // left behind.
    EXPECT_EQ(taken.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(user_count(), 1);
    // This account with a capital letter is really created, which is why the count after the
    // closed sign-up is 2 and not 1.
    EXPECT_TRUE(run(User::create_new("Ada@example.com", "other", db(), "UTC")));  // letter case counts

    set_registrations(false);
    auto closed = run(User::create_new("carl@example.com", "pw", db(), "UTC"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "Authorization error: Registration is not allowed");
    EXPECT_EQ(user_count(), 2);

    // Missing settings must not be read as open registration. This comes last because later
    // sign-ups in the test would fail without the record.
    run(db().query("DELETE system_settings"));
    auto unset = run(User::create_new("dora@example.com", "pw", db(), "UTC"));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().display(), "Not found: System settings not found");
}

TEST_F(UserAccounts, sign_up_stores_utc_for_an_unknown_zone) {
    EXPECT_EQ(sign_up("ada@example.com", "Mars/Olympus").timezone, "UTC");
}

TEST_F(UserAccounts, authenticate_accepts_only_the_right_password) {
    auto ada = sign_up("ada@example.com");
    auto ok = run(User::authenticate("ada@example.com", "secret pass", db()));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->id, ada.id);
    // A wrong password and an unknown email must give the same message, so that the answer does
    // not reveal which emails have an account.
    for (auto [email, password] : {std::pair{"ada@example.com", "wrong"}, std::pair{"nobody@example.com", "secret pass"}}) {
        SCOPED_TRACE(email);
        auto refused = run(User::authenticate(email, password, db()));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Authorization error: User failed to authenticate");
    }
}

TEST_F(UserAccounts, an_unknown_email_costs_the_same_comparison_as_a_wrong_password) {
    // The stand-in hash must be one the database itself would make now (same algorithm and
    // parameters), or the comparison for an unknown email would be cheaper than a real one.
    auto answer = run(db().query("RETURN crypto::argon2::generate('x')"));
    auto made = statement_value(answer, 0);
    ASSERT_TRUE(made && (*made)->as_text());
    const std::string_view fresh = *(*made)->as_text();
    // Cuts off the last two parts, salt and digest, which differ between hashes. The inner search
    // finds the last dollar sign, and the outer one starts just before it and finds the one ahead
    // of the salt: "$a$b$c$salt$digest" becomes "$a$b$c".
    auto parameters = [](std::string_view hash) { return hash.substr(0, hash.rfind('$', hash.rfind('$') - 1)); };
    EXPECT_EQ(parameters(User::no_account_hash), parameters(fresh));
    Object params{{"hash", std::string(User::no_account_hash)}, {"password", "velka-no-such-account"}};
    auto compared = run(db().query("RETURN crypto::argon2::compare($hash, $password)", std::move(params)));
    auto valid = statement_value(compared, 0);
    ASSERT_TRUE(valid);
    // First that the answer is a bool at all, then that it is true. A match proves that the
    // constant is a well-formed hash which the database really computes against.
    EXPECT_TRUE((*valid)->as_bool() && *(*valid)->as_bool());
    // Even the stand-in's own password opens no account.
    auto refused = run(User::authenticate("nobody@example.com", "velka-no-such-account", db()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Auth);
}

TEST_F(UserAccounts, patch_password_checks_the_old_one_in_the_same_statement) {
    auto ada = sign_up("ada@example.com");
    // The refusal is followed by a sign-in with the old password, since an error alone would not
    // prove that the stored hash stayed the same.
    auto wrong = run(User::patch_password(ada.id, "not it", "new pass", db()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Authorization error: User failed to authenticate");
    EXPECT_TRUE(run(User::authenticate("ada@example.com", "secret pass", db())));

    ASSERT_TRUE(run(User::patch_password(ada.id, "secret pass", "new pass", db())));
    EXPECT_FALSE(run(User::authenticate("ada@example.com", "secret pass", db())));
    EXPECT_TRUE(run(User::authenticate("ada@example.com", "new pass", db())));
    // The old password no longer changes anything, and neither does an unknown account.
    EXPECT_FALSE(run(User::patch_password(ada.id, "secret pass", "third", db())));
    EXPECT_FALSE(run(User::patch_password("no-such-user", "new pass", "third", db())));
    EXPECT_TRUE(run(User::authenticate("ada@example.com", "new pass", db())));
}

TEST_F(UserAccounts, api_key_reads_back_only_by_digest) {
    auto ada = sign_up("ada@example.com");
    // Two keys in a row for one account: the second must replace the first, which the lookups
    // below confirm.
    auto first = run(User::set_api_key(ada.id, db()));
    auto second = run(User::set_api_key(ada.id, db()));
    ASSERT_TRUE(first && second);
    // The prefix and 32 lower-case hex digits, 35 characters in all.
    const std::regex shape("vk_[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
    EXPECT_TRUE(std::regex_match(*second, shape)) << *second;

    // The lookup takes the key as issued, while the record it returns holds the digest. The plain
    // key is therefore available just once, from set_api_key.
    auto found = run(User::find_by_api_key(*second, db()));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, ada.id);
    EXPECT_EQ((*found)->api_key, api_key_digest(*second));
    // The query succeeds and finds nobody: value() would throw on an error, so the false comes
    // from the empty optional inside.
    EXPECT_FALSE(run(User::find_by_api_key(*first, db())).value());  // replaced

    // What is stored opens nothing: neither the digest nor the key is a key.
    auto stored = run(User::load_user(ada.id, db())).value();
    EXPECT_NE(stored.api_key, *second);
    EXPECT_FALSE(run(User::find_by_api_key(*stored.api_key, db())).value());
    Object params{{"key", *second}};
    // Searches the stored field for the plain key directly, past the lookup function. No match may
    // mean no row, hence the fallback to 0.
    auto raw = run(db().query("SELECT count() AS count FROM user WHERE api_key = $key GROUP ALL", std::move(params)));
    auto plain = take_one<CountResult>(raw, 0).value();
    EXPECT_EQ(plain ? plain->count : 0, 0);
}

TEST_F(UserAccounts, api_key_for_an_unknown_account_is_refused) {
    auto refused = run(User::set_api_key("no-such-user", db()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Authorization error: User not found");
    // Setting a key on an unknown id must not create a user record as a side effect.
    EXPECT_EQ(user_count(), 0);
}

TEST_F(UserAccounts, update_timezone_validates_and_refuses_unknown_accounts) {
    auto ada = sign_up("ada@example.com");
    struct Case {
        const char* zone;
        const char* stored;
    };
    for (auto [zone, stored] : {Case{"America/New_York", "America/New_York"}, Case{"Mars/Olympus", "UTC"}}) {
        SCOPED_TRACE(zone);
        auto written = run(User::update_timezone(ada.id, zone, db()));
        ASSERT_TRUE(written);
        // The call returns the zone it stored, which is not necessarily the one passed in:
        // "Mars/Olympus" comes back as "UTC". A caller showing its own input would show the wrong
        // zone.
        EXPECT_EQ(*written, stored);
        EXPECT_EQ(run(User::load_user(ada.id, db())).value().timezone, stored);
    }
    auto missing = run(User::update_timezone("no-such-user", "UTC", db()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Not found: User not found");
    EXPECT_EQ(user_count(), 1);
}

TEST_F(UserAccounts, load_user_fails_for_a_missing_or_unreadable_record) {
    auto missing = run(User::load_user("gone", db()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);

    auto ada = sign_up("ada@example.com");
    Object params{{"id", ada.id}};
    // The field must be made optional before it is unset, because the schema would otherwise
    // refuse a record without it. The parameters are passed by copy here, since the second query
    // needs them again.
    run(db().query("DEFINE FIELD OVERWRITE timezone ON user TYPE option<string>; "
                   "UPDATE type::thing('user', $id) UNSET timezone",
                   params));
    // A record without a time zone still loads, with an empty string in its place.
    EXPECT_EQ(run(User::load_user(ada.id, db())).value().timezone, "");
    // An email has no such default. Without one the record exists but cannot be read, which must
    // be told apart from a missing account: Database here, NotFound above.
    run(db().query("DEFINE FIELD OVERWRITE email ON user TYPE option<string>; UPDATE type::thing('user', $id) UNSET email",
                   params));
    auto unreadable = run(User::load_user(ada.id, db()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace common::storage::types
