/*
 * Reads the HTML of a tab and turns HTML text into a title and Markdown, by running JavaScript
 * inside the browser. Both jobs evaluate their code in an isolated world, which sees the page's
 * DOM but has its own globals. For the extraction the two library scripts must be loaded into that
 * world before the expression that uses them.
 */
#include "platform/cdp/readability.hpp"

#include "platform_cdp_page_scripts.hpp"

namespace platform::cdp {
namespace {

constexpr std::string_view kWorldName = "velka-readability";

// outerHTML of the root element leaves out the doctype, so that is serialized separately and put
// in front.
constexpr std::string_view kPageHtml = R"js((() => {
  const doctype = document.doctype ? new XMLSerializer().serializeToString(document.doctype) : "";
  return doctype + (document.documentElement ? document.documentElement.outerHTML : "");
})())js";

// Called with the HTML text as a JSON string literal.
constexpr std::string_view kExtractPrefix = R"js(((html) => {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const article = new Readability(doc).parse();
  if (!article) return { error: "Readability found no readable content" };
  const turndown = new TurndownService({ headingStyle: "atx", codeBlockStyle: "fenced" });
  turndown.remove(["script", "style", "meta", "head", "noscript"]);
  return { title: article.title || "", markdown: turndown.turndown(article.content || "") };
})()js";

std::expected<long, Error> world_with_scripts(Tab& tab) {
    auto world = tab.create_isolated_world(kWorldName);
    if (!world) return std::unexpected(world.error());
    for (std::string_view name : {"readability.js", "turndown.js"}) {
        const auto* script = page_scripts::find(name);
        if (!script) return std::unexpected(Error{Error::Kind::Script, std::string("Missing page script ") + std::string(name)});
        // The scripts define their globals (Readability, TurndownService) in this world only.
        auto loaded = tab.evaluate(script->bytes, *world);
        if (!loaded) return std::unexpected(loaded.error());
    }
    return *world;
}

}  // namespace

std::expected<std::string, Error> page_html(Tab& tab) {
    auto world = tab.create_isolated_world(kWorldName);
    if (!world) return std::unexpected(world.error());
    auto html = tab.evaluate(kPageHtml, *world);
    if (!html) return std::unexpected(html.error());
    // Also catches an answer without a value, which evaluate returns as null.
    if (!html->is_string()) return std::unexpected(Error{Error::Kind::Script, "The page gave no HTML"});
    return html->get<std::string>();
}

// Works on the text passed in, not on the document open in the tab; the tab only lends its script
// engine.
std::expected<ReadableArticle, Error> extract_readable_article(Tab& tab, std::string_view html) {
    auto world = world_with_scripts(tab);
    if (!world) return std::unexpected(world.error());
    std::string expression(kExtractPrefix);
    // The prefix ends with an open parenthesis, so the text becomes the argument of the function.
    // Dumping it as JSON adds the quotes and escapes: a"b turns into "a\"b". Bytes that are not
    // valid UTF-8 are replaced, where the default handler would throw.
    expression += Json(std::string(html)).dump(-1, ' ', false, Json::error_handler_t::replace);
    expression += ")";
    auto answer = tab.evaluate(expression, *world);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object()) return std::unexpected(Error{Error::Kind::Script, "Readability gave no result"});
    // The script returns an "error" member when it finds no article; an exception it throws has
    // already become an error in evaluate.
    if (auto error = answer->find("error"); error != answer->end())
        return std::unexpected(Error{Error::Kind::Script, error->get<std::string>()});
    return ReadableArticle{answer->value("title", ""), answer->value("markdown", "")};
}

}  // namespace platform::cdp
