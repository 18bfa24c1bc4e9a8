/*
 * Drives one page by sending commands over the browser's shared connection, marked with the tab's
 * session id. navigate remembers the frame id that create_isolated_world needs, and the context id
 * returned there can be given to evaluate. Each step passes a failure on to its caller as an
 * Error.
 */
#include <fmt/format.h>

#include "platform/cdp/browser.hpp"
#include "platform/text/base64.hpp"

namespace platform::cdp {

std::expected<Json, Error> Tab::call(std::string_view method, Json params,
                                     std::optional<std::chrono::milliseconds> timeout) {
    return browser_->connection().call(method, std::move(params), session_id_,
                                       timeout.value_or(browser_->command_timeout()));
}

std::expected<Event, Error> Tab::wait_for_event(std::string_view method, std::chrono::milliseconds timeout,
                                                const std::function<bool(const Event&)>& accept) {
    return browser_->connection().wait_for_event(method, session_id_, timeout, accept);
}

// Needs Page.enable to have been called on the session, since the browser reports the load event
// only then. The timeout covers both the command and the load: if the answer takes 3 s of 10 s, 7
// s remain for the event.
std::expected<void, Error> Tab::navigate(std::string_view url, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A load event left in the queue by an earlier page would otherwise end the wait below at
    // once.
    browser_->connection().drop_events(session_id_);
    auto started = call("Page.navigate", {{"url", url}}, timeout);
    if (!started) return std::unexpected(started.error());
    // A failed navigation still comes as a normal answer, so the error text has to be looked for.
    if (auto error = started->find("errorText"); error != started->end() && error->is_string() &&
                                                 !error->get<std::string>().empty())
        return std::unexpected(Error{Error::Kind::Navigation, "Navigation failed: " + error->get<std::string>()});
    frame_id_ = started->value("frameId", frame_id_);
    if (!started->contains("loaderId")) return {};  // a same-document navigation has no load of its own
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The load event may have arrived before the answer and been queued by call; wait_for_event
    // looks there first, so it is found even with no time left.
    auto loaded = wait_for_event("Page.loadEventFired", std::max(left, std::chrono::milliseconds(1)));
    if (!loaded) return std::unexpected(loaded.error());
    return {};
}

std::expected<long, Error> Tab::create_isolated_world(std::string_view name) {
    // Asked for only while no navigation has supplied a frame id; the result is remembered for the
    // next call.
    if (frame_id_.empty()) {
        auto tree = call("Page.getFrameTree");
        if (!tree) return std::unexpected(tree.error());
        frame_id_ = (*tree)["frameTree"]["frame"].value("id", "");
    }
    auto world = call("Page.createIsolatedWorld", {{"frameId", frame_id_}, {"worldName", name}});
    if (!world) return std::unexpected(world.error());
    auto id = world->find("executionContextId");
    if (id == world->end() || !id->is_number_integer())
        return std::unexpected(Error{Error::Kind::Protocol, "Page.createIsolatedWorld gave no execution context"});
    return id->get<long>();
}

std::expected<Json, Error> Tab::evaluate(std::string_view expression, std::optional<long> context_id,
                                         std::optional<std::chrono::milliseconds> timeout) {
    // The result comes back as JSON data, not as a handle to an object in the page. A promise is
    // not waited for.
    Json params = {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", false}};
    if (context_id) params["contextId"] = *context_id;
    auto answer = call("Runtime.evaluate", std::move(params), timeout);
    if (!answer) return std::unexpected(answer.error());
    // A thrown exception arrives in a successful answer. Its description, such as "Error: boom",
    // is preferred to the general text, such as "Uncaught".
    if (auto thrown = answer->find("exceptionDetails"); thrown != answer->end()) {
        std::string text = thrown->value("text", "Uncaught");
        if (auto exception = thrown->find("exception"); exception != thrown->end())
            text = exception->value("description", text);
        return std::unexpected(Error{Error::Kind::Script, text});
    }
    auto& result = (*answer)["result"];
    auto value = result.find("value");
    // An expression that yields undefined has no "value" member and gives null.
    return value == result.end() ? Json() : std::move(*value);
}

// The params go to the browser unchanged; the result is the raw image bytes, decoded from base64.
std::expected<std::string, Error> Tab::capture_screenshot(Json params) {
    auto shot = call("Page.captureScreenshot", std::move(params));
    if (!shot) return std::unexpected(shot.error());
    auto data = shot->find("data");
    if (data == shot->end() || !data->is_string())
        return std::unexpected(Error{Error::Kind::Protocol, "Page.captureScreenshot gave no data"});
    auto bytes = text::base64_decode(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(Error{Error::Kind::Protocol, "Screenshot is not valid base64: " + bytes.error()});
    return std::move(*bytes);
}

}  // namespace platform::cdp
