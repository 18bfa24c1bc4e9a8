/*
 * Keeps server-side sessions that a browser refers to by a cookie holding the session id. The
 * layer loads the record named by the cookie, shares its state with handlers through a Session in
 * the request's extensions, and settles it after the response is made. Session methods only change
 * that shared state under its mutex and set flags. From those flags outcome_of decides whether the
 * record is saved, deleted or left alone, and settle does it and yields the cookie to send.
 */
#include "html_router/session/cookie_session.hpp"

#include <date/date.h>

#include <chrono>

#include "platform/log/log.hpp"

namespace html_router::session {
namespace {

namespace http = platform::http;
using common::storage::db::SessionRecord;
using common::storage::db::SessionSettings;

constexpr std::string_view kTarget = "html_router::session";

// Used for both setting and removing the cookie: a browser replaces a cookie only if its path
// matches too, so the two must not differ.
std::string cookie_attributes(const CookieSettings& cookie) {
    std::string out;
    if (cookie.http_only) out += "; HttpOnly";
    if (!cookie.same_site.empty()) out += "; SameSite=" + cookie.same_site;
    if (cookie.secure) out += "; Secure";
    out += "; Path=" + cookie.path;
    return out;
}

// Cut to whole seconds first, since %S would otherwise print the fraction as well, which an HTTP
// date does not allow.
std::string http_date(std::chrono::system_clock::time_point time) {
    return date::format("%a, %d %b %Y %H:%M:%S GMT", std::chrono::floor<std::chrono::seconds>(time));
}

// What the layer does with the session once the inner service has answered.
enum class Outcome { Nothing, Save, Destroy };

// The order of the checks matters: a detached session is never written, and a destroyed one is not
// saved even if it was also modified.
Outcome outcome_of(const Session::State& state, std::int64_t now, const SessionSettings& settings) {
    if (state.detached) return Outcome::Nothing;
    if (state.destroyed) return state.id ? Outcome::Destroy : Outcome::Nothing;
    // A new session that holds no data is not saved, so a visitor for whom nothing was stored gets
    // no record and no cookie.
    if (state.modified || state.cycled) return state.id || !state.data.empty() ? Outcome::Save : Outcome::Nothing;
    if (!state.id) return Outcome::Nothing;
    auto lifetime = (state.long_term ? settings.long_term_lifetime : settings.lifetime).count();
    // An unchanged session is renewed only in the second half of its lifetime, which spares a
    // write per request. With a lifetime of 3600 seconds, 1799 left means a save and 1800 left
    // means none.
    return state.expires - now < lifetime / 2 ? Outcome::Save : Outcome::Nothing;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<std::shared_ptr<Session::State>> open_session(const SessionStore& store, std::string_view cookie_name,
                                                               const http::Request& request) {
    auto state = std::make_shared<Session::State>();
    auto cookie = find_cookie(request, cookie_name);
    // A value without the form of a session id is treated like no cookie and never reaches the
    // store.
    if (!cookie || !common::storage::db::is_session_id(*cookie)) co_return state;
    auto loaded = co_await store.load(std::string(*cookie));
    if (!loaded) {
        platform::log::error(kTarget, "Failed to load session: " + loaded.error().display());
        // The request goes on with an empty session, but detached stops settle from touching the
        // stored record or the cookie, so a passing store failure does not sign the user out.
        state->detached = true;
        co_return state;
    }
    // An id the store does not know leaves the state without an id, so data added later is saved
    // under a newly made one.
    if (*loaded) {
        state->id = std::move((*loaded)->id);
        state->data = std::move((*loaded)->data);
        state->long_term = (*loaded)->long_term;
        state->user_id = std::move((*loaded)->user_id);
        state->expires = (*loaded)->expires;
    }
    co_return state;
}

// Saves or deletes the record; the Set-Cookie value to send, or the failure.
asio::awaitable<common::Result<std::optional<std::string>>> settle(const SessionStore& store, const CookieSettings& cookie,
                                                                   Session::State& state, bool had_cookie) {
    // Works on the caller's snapshot, so no lock is held while the store is awaited.
    auto outcome = outcome_of(state, unix_now(), store.settings());
    if (outcome == Outcome::Nothing) co_return std::optional<std::string>{};
    if (outcome == Outcome::Destroy) {
        auto destroyed = co_await store.destroy(*state.id);
        if (!destroyed) co_return std::unexpected(std::move(destroyed.error()));
        co_return had_cookie ? std::optional(removal_cookie(cookie)) : std::nullopt;
    }
    // The old record is deleted and the id cleared, which sends the session down the path for new
    // ones below: a fresh id and a plain save.
    if (state.cycled && state.id) {
        auto old = co_await store.destroy(*state.id);
        if (!old) co_return std::unexpected(std::move(old.error()));
        state.id.reset();
    }
    // Must be taken after the step above, so that it is true only for a record still kept under
    // the id it was loaded with.
    const bool loaded = state.id.has_value();
    if (!loaded) {
        auto id = common::storage::db::new_session_id();
        if (!id) co_return std::unexpected(std::move(id.error()));
        state.id = std::move(*id);
    }
    // The expiry is counted anew at every save, and this is what makes a renewal extend the
    // session.
    SessionRecord record{*state.id, state.data, state.long_term, store.expiry_from_now(state.long_term), state.user_id};
    if (loaded) {
        // The session may have been ended while this request ran; it is not brought back.
        auto written = co_await store.update_existing(record);
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (!*written) co_return had_cookie ? std::optional(removal_cookie(cookie)) : std::nullopt;
    } else {
        auto saved = co_await store.save(record);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return std::optional(session_cookie(cookie, *state.id));
}

}  // namespace

Session::Session() : state_(std::make_shared<State>()) {}

// Returns a copy, since a reference into the data would outlive the lock.
std::optional<nlohmann::json> Session::get(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->data.find(std::string(key));
    if (it == state_->data.end()) return std::nullopt;
    return *it;
}

// Storing a value equal to the present one does not set modified, so repeating it causes no write.
void Session::insert(std::string key, nlohmann::json value) {
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->data[key];
    if (slot != value) {
        slot = std::move(value);
        state_->modified = true;
    }
}

void Session::remove(std::string_view key) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->data.find(std::string(key));
    if (it == state_->data.end()) return;
    state_->data.erase(it);
    state_->modified = true;
}

// Only sets a flag: the id changes in settle, after the handler has answered.
void Session::cycle_id() {
    std::lock_guard lock(state_->mutex);
    state_->cycled = true;
}

// Clearing the data makes later reads find nothing. The flag is not taken back, so values inserted
// afterwards are not saved either.
void Session::destroy() {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    state_->data = nlohmann::json::object();
}

void Session::set_long_term(bool long_term) {
    std::lock_guard lock(state_->mutex);
    if (state_->long_term == long_term) return;
    state_->long_term = long_term;
    state_->modified = true;
}

bool Session::long_term() const {
    std::lock_guard lock(state_->mutex);
    return state_->long_term;
}

void Session::set_user_id(std::optional<std::string> user_id) {
    std::lock_guard lock(state_->mutex);
    if (state_->user_id == user_id) return;
    state_->user_id = std::move(user_id);
    state_->modified = true;
}

http::Middleware cookie_session_layer(std::shared_ptr<const SessionStore> store, CookieSettings cookie) {
    return [store = std::move(store), cookie = std::move(cookie)](http::Request& request,
                                                                  const http::Endpoint& next) -> asio::awaitable<http::Response> {
        // Tells settle whether the browser has a cookie to remove, even one that named no session.
        bool had_cookie = find_cookie(request, cookie.name).has_value();
        auto state = co_await open_session(*store, cookie.name, request);
        request.extensions().insert(Session(state));
        auto response = co_await next(request);

        // Handlers may still hold the session (a spawned task); take what it holds now.
        Session::State snapshot;
        {
            // Copied field by field under the lock, which ends before the store is awaited. A
            // field added to State must be copied here too, or settle sees its default. Changes
            // made after this point are not saved.
            std::lock_guard lock(state->mutex);
            snapshot.id = state->id;
            snapshot.data = state->data;
            snapshot.long_term = state->long_term;
            snapshot.user_id = state->user_id;
            snapshot.expires = state->expires;
            snapshot.modified = state->modified;
            snapshot.cycled = state->cycled;
            snapshot.destroyed = state->destroyed;
            snapshot.detached = state->detached;
        }
        auto set_cookie = co_await settle(*store, cookie, snapshot, had_cookie);
        // The handler's response is dropped, so the client is not told of success when its session
        // change was lost.
        if (!set_cookie) {
            platform::log::error(kTarget, "Failed to save session: " + set_cookie.error().display());
            co_return http::Response::text(http::beast_http::status::internal_server_error, "Failed to save session");
        }
        // insert adds a header line beside the present ones, so cookies set by the handler are
        // kept.
        if (*set_cookie) response.headers().insert(http::beast_http::field::set_cookie, **set_cookie);
        co_return response;
    };
}

// The lifetime is given twice: Max-Age counts seconds from receipt and wins where both are
// understood, while Expires serves clients that know only the date.
std::string session_cookie(const CookieSettings& cookie, std::string_view id) {
    auto expires = std::chrono::system_clock::now() + cookie.max_age;
    return cookie.name + "=" + std::string(id) + cookie_attributes(cookie) + "; Max-Age=" + std::to_string(cookie.max_age.count()) +
           "; Expires=" + http_date(expires);
}

std::string removal_cookie(const CookieSettings& cookie) {
    return cookie.name + "=" + cookie_attributes(cookie) + "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
}

// Looks through each Cookie header in turn and the first match wins. The result is a view into the
// request's headers and must not outlive them. Looking for id in "a=1; id=x=y" gives "x=y",
// because only the first equals sign splits a pair.
std::optional<std::string_view> find_cookie(const http::Request& request, std::string_view name) {
    auto [first, last] = request.headers().equal_range(http::beast_http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            // Moves on before the pair is examined, so the continue below cannot loop on the same
            // pair.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (pair.starts_with(' ')) pair.remove_prefix(1);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            auto value = pair.substr(eq + 1);
            while (value.ends_with(' ')) value.remove_suffix(1);
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace html_router::session
