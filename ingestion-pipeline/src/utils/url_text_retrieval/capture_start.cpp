// Start-up housekeeping of the web capture.

#include <fmt/format.h>

#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/log/log.hpp"
#include "platform/temp/leftovers.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {

void prepare_captures(bool as_root) {
    namespace log = platform::log;
    // A capture killed with its process leaves a profile of a few MB and its screenshot.
    const std::string_view prefixes[] = {platform::cdp::kProfilePrefix, kScreenshotPrefix};
    if (auto swept = platform::temp::remove_orphaned_temp_files(prefixes); swept && swept->removed > 0)
        log::info(kTarget, fmt::format("Removed {} leftovers of ended web captures from {}", swept->removed, swept->dir.native()));
    if (as_root)
        log::warn(kTarget,
                  "Running as root: Chromium captures web pages without its sandbox. Run the program as an "
                  "unprivileged user to keep the sandbox.");
}

}  // namespace ingestion_pipeline::utils::url_text_retrieval
