#pragma once
// A headless Chromium of our own: started with --remote-debugging-pipe (no port), in a fresh
// user-data folder, in its own process group. Destroying the Browser closes it: a polite
// Browser.close, then SIGKILL to the whole group when it lingers; the process is reaped and the
// folder removed on every path, also after a crash or a time-out.
//
// Synchronous and single-threaded like the Connection it drives.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cdp/connection.hpp"

namespace platform::cdp {

// The browser profile folders: "velka-chromium-<pid>-XXXXXX" (platform/temp/leftovers.hpp).
inline constexpr std::string_view kProfilePrefix = "velka-chromium-";

inline constexpr std::string_view kDefaultExecutable = "/usr/bin/chromium";

struct LaunchOptions {
    std::filesystem::path executable{std::string(kDefaultExecutable)};
    int window_width = 1280;
    int window_height = 1024;
    // Every request of the browser goes through this HTTP proxy ("127.0.0.1:PORT"), loopback
    // names included, and WebRTC sends no UDP around it.
    std::optional<std::string> proxy_server;
    std::chrono::milliseconds startup_timeout{15'000};
    // How long each command may take unless the caller says otherwise.
    std::chrono::milliseconds command_timeout{15'000};
};

// The command line (without the executable) for a browser in `user_data_dir`.
std::vector<std::string> launch_arguments(const LaunchOptions& options, const std::filesystem::path& user_data_dir,
                                          bool as_root);

class Browser;

// One page target, attached with a flattened session.
class Tab {
public:
    const std::string& target_id() const { return target_id_; }
    const std::string& session_id() const { return session_id_; }

    // A command in this tab's session, with the browser's default time-out unless given.
    std::expected<Json, Error> call(std::string_view method, Json params = Json::object(),
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    std::expected<Event, Error> wait_for_event(std::string_view method, std::chrono::milliseconds timeout,
                                               const std::function<bool(const Event&)>& accept = {});

    // Page.navigate, then the page's load event. A document the browser could not load (its
    // "errorText") is a Navigation failure with that text. Page events must be enabled first
    // (Page.enable).
    std::expected<void, Error> navigate(std::string_view url, std::chrono::milliseconds timeout);

    // A fresh isolated JavaScript world in the main frame: scripts there see the page's DOM but
    // not its globals, so a page cannot tamper with our scripts. Gives its execution context id.
    std::expected<long, Error> create_isolated_world(std::string_view name);

    // Runtime.evaluate by value in the context (the page's own when absent), without awaiting
    // promises. A thrown exception is a Script failure with the exception's description.
    std::expected<Json, Error> evaluate(std::string_view expression, std::optional<long> context_id = std::nullopt,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Page.captureScreenshot with these parameters; the decoded image bytes.
    std::expected<std::string, Error> capture_screenshot(Json params);

private:
    friend class Browser;
    Tab(Browser& browser, std::string target_id, std::string session_id)
        : browser_(&browser), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

    Browser* browser_;
    std::string target_id_;
    std::string session_id_;
    std::string frame_id_;  // the main frame, known after the first navigation
};

class Browser {
public:
    // Starts the browser and waits until it answers Browser.getVersion.
    static std::expected<Browser, Error> launch(const LaunchOptions& options);
    // A browser at the other end of an already connected socket, with no process of ours (a
    // browser started elsewhere, or a test's fake peer).
    static Browser attach(int fd, std::chrono::milliseconds command_timeout);

    Browser(Browser&& other) noexcept;
    Browser& operator=(Browser&&) = delete;
    Browser(const Browser&) = delete;
    ~Browser();

    // A new tab on "about:blank", attached with a flattened session.
    std::expected<Tab, Error> new_tab();

    // A browser-level command (no session).
    std::expected<Json, Error> call(std::string_view method, Json params = Json::object(),
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Closes the browser now (what the destructor does); safe to call twice.
    void close();

    Connection& connection() { return connection_; }
    std::chrono::milliseconds command_timeout() const { return command_timeout_; }
    // The process and its folder; none for an attached browser.
    std::optional<pid_t> pid() const { return pid_; }
    const std::filesystem::path& user_data_dir() const { return user_data_dir_; }

private:
    Browser(Connection connection, std::chrono::milliseconds command_timeout, std::optional<pid_t> pid,
            std::filesystem::path user_data_dir)
        : connection_(std::move(connection)),
          command_timeout_(command_timeout),
          pid_(pid),
          user_data_dir_(std::move(user_data_dir)) {}

    Connection connection_;
    std::chrono::milliseconds command_timeout_;
    std::optional<pid_t> pid_;
    std::filesystem::path user_data_dir_;
    bool closed_ = false;
};

}  // namespace platform::cdp
