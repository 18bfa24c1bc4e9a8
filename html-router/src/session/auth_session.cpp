/*
 * Finds the user behind a request's session and hands handlers an AuthSession to sign in and out
 * with. The layer takes the user id from the session, looks in the shared UserCache first and goes
 * to the database only on a miss. It must run inside the cookie session layer, which puts the
 * Session into the request's extensions. Changes made here only mark the session; the cookie layer
 * writes them once the handler has answered.
 */
#include "html_router/session/auth_session.hpp"

namespace html_router::session {
namespace {

namespace http = platform::http;

constexpr auto kSweepInterval = std::chrono::minutes(10);

// A missing id, an id that is not a string and a failed load all give no user, so the request goes
// on as not signed in.
asio::awaitable<std::optional<User>> current_user(const Session& session, UserCache& cache,
                                                  const common::storage::db::SurrealDbClient& db) {
    auto id = session.get(kUserSessionKey);
    if (!id || !id->is_string()) co_return std::nullopt;
    auto user_id = id->get<std::string>();
    if (auto cached = cache.find(user_id)) co_return cached;
    auto loaded = co_await User::load_user(user_id, db);
    if (!loaded) co_return std::nullopt;
    cache.remember(*loaded);
    co_return std::move(*loaded);
}

}  // namespace

// The age is checked here as well, because a sweep runs at most once per kSweepInterval and stale
// entries can remain between sweeps.
std::optional<User> UserCache::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    drop_expired(now);
    auto it = entries_.find(id);
    if (it == entries_.end() || now - it->second.loaded >= lifetime_) return std::nullopt;
    return it->second.user;
}

// Replaces an existing entry and restarts its lifetime.
void UserCache::remember(const User& user) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(user.id, Entry{user, Clock::now()});
}

void UserCache::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

// Takes no lock itself: the caller must already hold mutex_.
void UserCache::drop_expired(Clock::time_point now) const {
    if (now - last_sweep_ < kSweepInterval) return;
    last_sweep_ = now;
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.loaded >= lifetime_; });
}

void AuthSession::login(const User& user, bool long_term) {
    // Asks for a new id, so the id used before signing in does not carry the login.
    session_.cycle_id();
    session_.set_long_term(long_term);
    session_.insert(std::string(kUserSessionKey), user.id);
    session_.set_user_id(user.id);
    cache_->remember(user);
    user_ = user;
}

// The cached user stays, as it is keyed by user and not by session.
void AuthSession::logout() {
    session_.destroy();
    user_.reset();
}

void AuthSession::cycle_id() { session_.cycle_id(); }

void AuthSession::forget(const std::string& user_id) { cache_->forget(user_id); }

http::Middleware auth_session_layer(common::storage::db::SurrealDbClient db, std::shared_ptr<UserCache> cache) {
    return [db = std::move(db), cache = std::move(cache)](http::Request& request,
                                                          const http::Endpoint& next) -> asio::awaitable<http::Response> {
        const auto* session = request.extensions().get<Session>();
        if (!session)
            co_return http::Response::text(http::beast_http::status::internal_server_error,
                                           "Can't extract the session. Is the cookie session layer installed?");
        Session handle = *session;
        auto user = co_await current_user(handle, *cache, db);
        request.extensions().insert(AuthSession(std::move(handle), cache, std::move(user)));
        co_return co_await next(request);
    };
}

}  // namespace html_router::session
