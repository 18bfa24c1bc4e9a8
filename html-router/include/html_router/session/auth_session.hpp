#pragma once
// The authentication session: which user the cookie session belongs to. The layer reads the
// user id kept under "user_auth_session_id", loads that User (through the web state's UserCache)
// and puts an AuthSession in the request; a failed load (a deleted account among others) is
// nobody signed in. It needs the cookie session layer outside it.
//
// Pages that change the signed-in user's record call AuthSession::remember with the new record,
// so the cache never shows an old time zone or API key; whatever deletes an account or changes
// another user (account deletion, password change, administration) calls UserCache::forget.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/storage/db.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/session/cookie_session.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::session {

using common::storage::types::User;

inline constexpr std::string_view kUserSessionKey = "user_auth_session_id";

// Loaded users by id, each kept for `lifetime` after it was loaded; a hit does not extend it.
// The lifetime bounds what an entry that nobody forgot can do: a change made elsewhere (another
// server process, the database itself) reaches every request after it at most that late.
class UserCache {
public:
    static constexpr std::chrono::seconds kDefaultLifetime{20};

    explicit UserCache(std::chrono::seconds lifetime = kDefaultLifetime) : lifetime_(lifetime) {}

    std::optional<User> find(const std::string& id) const;
    void remember(const User& user);
    void forget(const std::string& id);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        User user;
        Clock::time_point loaded;
    };
    void drop_expired(Clock::time_point now) const;

    std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Entry> entries_;
    mutable Clock::time_point last_sweep_{};
};

class AuthSession {
public:
    AuthSession(Session session, std::shared_ptr<UserCache> cache, std::optional<User> user)
        : session_(std::move(session)), cache_(std::move(cache)), user_(std::move(user)) {}

    const std::optional<User>& current_user() const { return user_; }

    // Signs the user in on this session: the session continues under a new id, long-term when
    // asked ("remember me").
    void login(const User& user, bool long_term = false);
    // Signs the user out; the session continues empty under a new id.
    void logout();
    // After a page stored a change to the signed-in user.
    void remember(const User& user);

    Session& session() { return session_; }

private:
    Session session_;
    std::shared_ptr<UserCache> cache_;
    std::optional<User> user_;
};

platform::http::Middleware auth_session_layer(common::storage::db::SurrealDbClient db,
                                              std::shared_ptr<UserCache> cache = std::make_shared<UserCache>());

}  // namespace html_router::session
