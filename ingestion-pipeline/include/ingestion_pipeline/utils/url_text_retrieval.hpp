#pragma once
// Web page capture: a submitted address is checked, loaded in a headless Chromium that reaches
// public addresses only (every request goes through our checking proxy), its viewport stored as
// a JPEG screenshot file of the user, and its main text extracted as Markdown with its title.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/utils/config.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/forward_proxy.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/cdp/readability.hpp"
#include "platform/text/url.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {

namespace asio = boost::asio;
using common::AppError;
using common::Result;
using common::storage::db::SurrealDbClient;
using common::storage::types::FileInfo;
using common::utils::config::AppConfig;

inline constexpr std::string_view kTarget = "ingestion_pipeline::utils::url_text_retrieval";
// The screenshot's temporary file: "velka-screenshot-<pid>-XXXXXX" (platform/temp/leftovers.hpp).
inline constexpr std::string_view kScreenshotPrefix = "velka-screenshot-";

// The host label of an address that may be fetched (every character of the host but a letter or
// digit turned into "_"), or Validation: "Unsupported URL scheme for ingestion", "URL is missing a
// host component", "Ingestion URL host is not allowed" (localhost names, restricted IP literals).
// Works on the text alone: no resolution, no I/O.
Result<std::string> validate_ingestion_url(const platform::text::Url& url);

// "<host label>_screenshot_<YYYYmmddHHMMSS in UTC>.jpg"
std::string screenshot_file_name(std::string_view host_label, std::chrono::system_clock::time_point now);

// The address as logs may show it: scheme, host, port and path; never userinfo, query or fragment.
std::string loggable_url(std::string_view url);

// A span written the way the capture's log line gives it: "1.5s", "12.3ms", "4µs", "80ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

struct CapturedPage {
    platform::cdp::ReadableArticle article;  // title and Markdown text
    FileInfo screenshot;
};

// What the browser gives of a loaded page.
struct PageSnapshot {
    std::string html;        // doctype and outer HTML of the document element
    std::string screenshot;  // JPEG of the viewport
};

// In an open tab: enables page events, navigates to `href` and waits for the load, reads the HTML,
// and takes the viewport as JPEG from the surface (the browser's default quality, no clip).
std::expected<PageSnapshot, platform::cdp::Error> snapshot_page(platform::cdp::Tab& tab, const std::string& href,
                                                                std::chrono::milliseconds navigation_timeout);

struct CaptureTimeouts {
    std::chrono::milliseconds startup{15'000};
    std::chrono::milliseconds command{15'000};
    std::chrono::milliseconds navigation{30'000};
};

class WebCapture {
public:
    // `allowed` names exact endpoints (address and port) that this capture may reach although
    // they are not public: loopback fixture servers of tests. Production code passes none; no
    // setting of the program can widen it.
    // `resolve` gives the proxy's name resolution (the system's when empty): tests name hosts of
    // their own.
    explicit WebCapture(std::vector<asio::ip::tcp::endpoint> allowed = {}, CaptureTimeouts timeouts = {},
                        std::string executable = std::string(platform::cdp::kDefaultExecutable),
                        ForwardProxy::Resolve resolve = {});

    // The whole capture of one address for `user_id`. The browser steps block the calling thread;
    // the screenshot storage is awaited. One browser and one proxy per call, both gone when it
    // returns. Failures: Validation for an address refused before the load or a page (or redirect)
    // the proxy refused, Other for the browser, Io for the temporary file, File for the screenshot
    // storage, Readability for the text.
    asio::awaitable<Result<CapturedPage>> fetch_url_content(std::string url, const SurrealDbClient& db,
                                                            std::string user_id, const AppConfig& config) const;

private:
    std::vector<asio::ip::tcp::endpoint> allowed_;
    CaptureTimeouts timeouts_;
    std::string executable_;
    ForwardProxy::Resolve resolve_;
};

// What start-up does before the first capture: removes the browser profiles and screenshot files
// that captures of ended processes left in the temporary folder, and, when the program runs as
// root (where Chromium runs without its sandbox), warns once.
void prepare_captures(bool as_root);

// The capture with production settings.
asio::awaitable<Result<CapturedPage>> fetch_url_content(std::string url, const SurrealDbClient& db,
                                                        std::string user_id, const AppConfig& config);

}  // namespace ingestion_pipeline::utils::url_text_retrieval
