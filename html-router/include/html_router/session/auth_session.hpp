#pragma once
// The authentication session: which user the cookie session belongs to. The layer reads the
// user id kept under "user_auth_session_id", loads that User (through the web state's UserCache)
// and puts an AuthSession in the request; a failed load (a deleted account among others) is
// nobody signed in. It needs the cookie session layer outside it.
//
// Pages that change the signed-in user's record drop it from the cache (AuthSession::forget), so
// the next request of any of the user's sessions loads it afresh; whatever changes another user
// calls UserCache::forget.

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

    // Signs the user in on this session: the session continues under a new id, long-term
    // exactly when asked ("remember me"; each sign-in sets or clears the mark).
    void login(const User& user, bool long_term = false);
    // Signs out by destroying the session: its record goes and the browser's cookie is removed.
    void logout();
    // The session continues under a new id, signed in as before (after a password change).
    void cycle_id();
    // Drops the user from the cache of loaded users.
    void forget(const std::string& user_id);

    Session& session() { return session_; }

private:
    Session session_;
    std::shared_ptr<UserCache> cache_;
    std::optional<User> user_;
};

platform::http::Middleware auth_session_layer(common::storage::db::SurrealDbClient db,
                                              std::shared_ptr<UserCache> cache = std::make_shared<UserCache>());

}  // namespace html_router::session
