#pragma once
// Cookie sessions over the database session store, as a layer of the web router.
//
// The layer reads the "session" cookie, loads the session's record and puts a Session handle in
// the request's extensions; after the inner service has answered it saves what changed and sets
// the cookie. A session that never held data is never stored and gets no cookie. A session whose
// record could not be loaded (the database failing) is served as a new one that is never saved,
// so a passing failure cannot replace a visitor's cookie. A save that fails turns the answer into
// 500, since the page would claim a change (a sign-in) that did not happen.
//
// A loaded session is saved again once half its lifetime has passed, so its expiry follows use
// without a write on every request.

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/storage/db/session_store.hpp"
#include "html_router/template_response.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::session {

using common::storage::db::SessionStore;

// The session cookie's attributes; the store keeps the table and the lifetimes.
struct CookieSettings {
    std::string name = "session";
    std::string path = "/";
    bool secure = true;
    bool http_only = true;
    std::string same_site = "Lax";
    std::chrono::seconds max_age = std::chrono::days(100);
};

// The request's session. Copies share one session; any thread may use it.
class Session {
public:
    Session();

    std::optional<nlohmann::json> get(std::string_view key) const;
    void insert(std::string key, nlohmann::json value);
    void remove(std::string_view key);
    // The session continues under a new id (against fixation at sign-in); the old record goes.
    void cycle_id();
    // The record is deleted and the cookie removed.
    void destroy();
    // Long-term sessions live 60 days instead of 6 hours.
    void set_long_term(bool long_term);
    bool long_term() const;
    // The user the session is signed in as, kept beside the data so a user's sessions can be found.
    void set_user_id(std::optional<std::string> user_id);

    struct State;
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct Session::State {
    mutable std::mutex mutex;
    std::optional<std::string> id;  // the stored record's id, when there is one
    nlohmann::json data = nlohmann::json::object();
    bool long_term = false;
    std::optional<std::string> user_id;
    std::int64_t expires = 0;
    bool modified = false;
    bool cycled = false;
    bool destroyed = false;
    bool detached = false;  // loading failed: never saved
};

platform::http::Middleware cookie_session_layer(std::shared_ptr<const SessionStore> store, CookieSettings cookie = {});

// The Set-Cookie value that hands the session id to the browser, and the one that removes it.
std::string session_cookie(const CookieSettings& cookie, std::string_view id);
std::string removal_cookie(const CookieSettings& cookie);

// The value of the named cookie among the request's Cookie headers, when present.
std::optional<std::string_view> find_cookie(const platform::http::Request& request, std::string_view name);

}  // namespace html_router::session
