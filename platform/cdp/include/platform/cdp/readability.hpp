#pragma once
// A page's readable text: Mozilla Readability (default options) picks the main content of an
// HTML text, Turndown writes it as Markdown (ATX headings, fenced code, without script, style,
// meta and head). Both run in an isolated world of the tab, so the page's own scripts can neither
// see nor replace them. The scripts are the pinned npm packages, embedded at build time.

#include <expected>
#include <string>
#include <string_view>

#include "platform/cdp/browser.hpp"

namespace platform::cdp {

struct ReadableArticle {
    std::string title;
    std::string markdown;
};

// The document as the browser serialises it now: its doctype, when it has one, then the outer
// HTML of the document element. Read from an isolated world.
std::expected<std::string, Error> page_html(Tab& tab);

// Readability over `html` parsed anew (no base address), then Turndown over the article. A page
// without a readable article is a Script failure.
std::expected<ReadableArticle, Error> extract_readable_article(Tab& tab, std::string_view html);

}  // namespace platform::cdp
