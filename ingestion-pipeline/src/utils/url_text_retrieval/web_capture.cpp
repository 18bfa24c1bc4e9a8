/*
 * Turns a URL into a stored screenshot and a readable article. After the URL check, a browser is
 * launched behind a forward proxy that gets the same allowed endpoints, so a redirect can still be
 * refused while the page loads. One tab yields the HTML and a JPEG; the JPEG goes through a
 * temporary file into file storage, and the article is then extracted in that same tab. A failing
 * step ends the capture with an error, except the rewind of the temporary file, whose failure is
 * only logged.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "common/storage/types/uploaded_file.hpp"
#include "host_label.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/forward_proxy.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

namespace log = platform::log;
namespace cdp = platform::cdp;
using common::error::GeneralError;
using common::error::IoError;
using common::error::ReadabilityError;
using common::storage::types::NamedTempFile;
using common::storage::types::UploadedFile;

// Keeps the message and drops the kind, so a caller that depends on the kind must test it before
// converting.
AppError browser_failure(const cdp::Error& error) { return AppError(GeneralError(error.message)); }

// The address check, with the capture's allowed endpoints let through.
Result<std::string> checked_host_label(const platform::text::Url& url, const std::vector<asio::ip::tcp::endpoint>& allowed) {
    auto label = validate_ingestion_url(url);
    if (label || allowed.empty()) return label;
    // Only a host written as an IP literal can be let through; for a host name the refusal stands.
    if (auto address = host_address(url)) {
        // A URL without a port compares as 443 for https and as 80 otherwise, so an allowed
        // endpoint on port 8080 matches only when the URL names that port.
        std::uint16_t port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
        for (const auto& endpoint : allowed)
            if (endpoint.address() == *address && endpoint.port() == port) return host_label(url.host()->serialized());
    }
    return label;
}


}  // namespace

// The page has to be loaded before its HTML and then its screenshot are taken. Errors are passed
// on unconverted, because fetch_url_content reads their kind to tell a refused address from other
// failures.
std::expected<PageSnapshot, cdp::Error> snapshot_page(cdp::Tab& tab, const std::string& href,
                                                      std::chrono::milliseconds navigation_timeout) {
    if (auto enabled = tab.call("Page.enable"); !enabled) return std::unexpected(enabled.error());
    if (auto loaded = tab.navigate(href, navigation_timeout); !loaded) return std::unexpected(loaded.error());
    auto html = cdp::page_html(tab);
    if (!html) return std::unexpected(html.error());
    auto shot = tab.capture_screenshot({{"format", "jpeg"}, {"fromSurface", true}});
    if (!shot) return std::unexpected(shot.error());
    return PageSnapshot{std::move(*html), std::move(*shot)};
}

// The time is UTC, floored to whole seconds because %S would print a fraction for a finer time
// point. Two captures with the same label within one second therefore get the same name.
std::string screenshot_file_name(std::string_view host_label, std::chrono::system_clock::time_point now) {
    return fmt::format("{}_screenshot_{}.jpg", host_label,
                       date::format("%Y%m%d%H%M%S", date::floor<std::chrono::seconds>(now)));
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero and prints "0ns"; the clamp comes before the cast, which
    // would turn it into a huge number.
    auto ns = static_cast<unsigned long long>(std::max<long long>(elapsed.count(), 0));
    auto with_fraction = [](unsigned long long whole, unsigned long long fraction, int digits, std::string_view unit) {
        std::string text = std::to_string(whole);
        if (fraction > 0) {
            // The fraction is padded to full width before its trailing zeros go: 1'050'000 ns
            // leaves 50'000, which becomes "050000", then "05", giving "1.05ms". Without the
            // padding it would read "1.5ms".
            std::string frac = fmt::format("{:0{}}", fraction, digits);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            text += "." + frac;
        }
        return text + std::string(unit);
    };
    // The largest unit with a whole part of at least 1 is used, so 999'999 ns prints as
    // "999.999µs" and 1'000'000 ns as "1ms".
    if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
    if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
    if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
    return std::to_string(ns) + "ns";
}

WebCapture::WebCapture(std::vector<asio::ip::tcp::endpoint> allowed, CaptureTimeouts timeouts, std::string executable,
                       ForwardProxy::Resolve resolve)
    : allowed_(std::move(allowed)), timeouts_(timeouts), executable_(std::move(executable)), resolve_(std::move(resolve)) {}

asio::awaitable<Result<CapturedPage>> WebCapture::fetch_url_content(std::string url, const SurrealDbClient& db,
                                                                    std::string user_id, const AppConfig& config) const {
    const std::string shown = loggable_url(url);
    log::info(kTarget, fmt::format("Fetching URL: {}", shown));
    const auto started = std::chrono::steady_clock::now();

    auto parsed = platform::text::Url::parse(url);
    if (!parsed) co_return std::unexpected(AppError::validation("Invalid URL"));
    auto label = checked_host_label(*parsed, allowed_);
    if (!label) co_return std::unexpected(label.error());

    // Declared before the browser, so on every return path the browser object is destroyed before
    // the proxy it was launched with.
    auto proxy = ForwardProxy::start({allowed_, resolve_});
    if (!proxy) co_return std::unexpected(AppError(GeneralError(proxy.error())));
    cdp::LaunchOptions options;
    options.executable = executable_;
    options.proxy_server = (*proxy)->address();
    options.startup_timeout = timeouts_.startup;
    options.command_timeout = timeouts_.command;
    auto browser = cdp::Browser::launch(options);
    if (!browser) co_return std::unexpected(browser_failure(browser.error()));
    auto tab = browser->new_tab();
    if (!tab) co_return std::unexpected(browser_failure(tab.error()));
    // The parsed form: what was checked is what is loaded.
    auto captured = snapshot_page(*tab, parsed->href(), timeouts_.navigation);
    if (!captured) {
        // The page itself (or a redirect of it) refused by the proxy is the address's fault: its
        // document failed before any subresource could be asked for. Every other failure keeps
        // its own kind, also after a refused subresource, and may be retried.
        if (captured.error().kind == cdp::Error::Kind::Navigation && !(*proxy)->refused_hosts().empty())
            co_return std::unexpected(AppError::validation("Ingestion URL host is not allowed"));
        co_return std::unexpected(browser_failure(captured.error()));
    }

    auto file = NamedTempFile::create(kScreenshotPrefix);
    if (!file) co_return std::unexpected(AppError(file.error()));
    const std::string temp_path = file->path().native();
    if (auto written = file->append(captured->screenshot); !written) co_return std::unexpected(AppError(written.error()));
    if (::fsync(file->handle()) != 0) co_return std::unexpected(AppError(IoError(std::error_code(errno, std::generic_category()))));
    // Writing leaves the offset at the end of the file, where a reader of the same handle would
    // find nothing.
    if (::lseek(file->handle(), 0, SEEK_SET) < 0) {
        // Saved at once, since building the strings below may overwrite errno.
        int code = errno;
        std::string escaped;
        for (char c : temp_path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        log::error(kTarget, fmt::format("URL: {}. Failed to seek temp file \"{}\" to start: {}. Proceeding, but hashing might fail.",
                                        shown, escaped, IoError(std::error_code(code, std::generic_category())).debug()));
    }
    auto name = screenshot_file_name(*label, std::chrono::system_clock::now());
    // The temporary file moves into the upload here, so the sync and the rewind have to be done
    // before this line.
    UploadedFile upload{std::move(*file), std::nullopt, std::move(name), std::string("image/jpeg"), {}};
    auto stored = co_await FileInfo::make(std::move(upload), db, user_id, config);
    if (!stored) co_return std::unexpected(AppError(std::move(stored.error())));

    // Extraction takes the HTML captured earlier but runs in the tab, so the browser has to stay
    // open until it is done.
    auto article = cdp::extract_readable_article(*tab, captured->html);
    if (!article) co_return std::unexpected(AppError(ReadabilityError{article.error().message}));

    auto elapsed = std::chrono::steady_clock::now() - started;
    log::info(kTarget, fmt::format("URL: {}. Total time: {}. Final File ID: {}", shown, format_elapsed(elapsed), stored->id));
    browser->close();
    co_return CapturedPage{std::move(*article), std::move(*stored)};
}

asio::awaitable<Result<CapturedPage>> fetch_url_content(std::string url, const SurrealDbClient& db, std::string user_id,
                                                        const AppConfig& config) {
    // Built on the first call and shared by later ones; each capture still starts a proxy and a
    // browser of its own.
    static const WebCapture capture;
    co_return co_await capture.fetch_url_content(std::move(url), db, std::move(user_id), config);
}

}  // namespace ingestion_pipeline::utils::url_text_retrieval
