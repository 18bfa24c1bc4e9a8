// The page frame, the sidebar, the search bar, the modal frame, the error page and the icons, as
// the embedded templates render them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "template_support.hpp"

namespace html_router::templates {
namespace {

using testing::context;
using testing::engine;

// Renders the embedded layout templates with small JSON contexts and checks the HTML as text, by
// substring, count and position. A failed render records a test failure and gives back an empty
// string, so the rest of the test still runs. Order is proved either by comparing offsets or by
// starting each search from the previous match. The list of template names serves two tests: one
// checks that they are embedded, the other renders the icons among them, picked by path prefix.
std::string render(std::string_view name, std::string_view json = "{}") {
    auto out = engine().render(name, context(json));
    EXPECT_TRUE(out) << name << ": " << out.error().display();
    return out ? *out : std::string();
}

// Overlapping matches count too, because the search resumes one character after each match: "aa"
// occurs twice in "aaa". An empty needle matches at each position and at the end, giving the
// text's length plus one.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Turns escaped slashes back into plain ones so that paths can be matched however they were
// printed. The six characters shrink to one, so resuming at the next index skips just the new
// slash: in "a&#x2f;b" the match is at 1, the text becomes "a/b", and the search goes on at 2.
std::string unescape_slashes(std::string text) {
    for (std::size_t at = text.find("&#x2f;"); at != std::string::npos; at = text.find("&#x2f;", at + 1))
        text.replace(at, 6, "/");
    return text;
}

// A name under icons/ is also rendered and held to the common drawing shape by the icon test, so
// an icon added here is covered there without further work.
constexpr std::string_view kLayoutTemplates[] = {
    "head_base.html", "body_base.html", "navigation_bar.html", "searchbar.html", "theme_toggle.html",
    "sidebar.html", "modal_base.html", "errors/error.html", "scripts/theme-toggle.js",
    "icons/bars_icon.html", "icons/book_icon.html", "icons/chat_icon.html", "icons/check_icon.html",
    "icons/chevron_icon.html", "icons/clipboard_icon.html", "icons/delete_icon.html",
    "icons/document_icon.html", "icons/edit_icon.html", "icons/globe_icon.html",
    "icons/hamburger_icon.html", "icons/home_icon.html", "icons/link_icon.html", "icons/logout_icon.html",
    "icons/pencil_icon.html", "icons/read_icon.html", "icons/refresh_icon.html",
    "icons/scratchpad_icon.html", "icons/search_icon.html", "icons/send_icon.html", "icons/user_icon.html",
    "icons/wrench_screwdriver_icon.html", "icons/x_icon.html",
};

TEST(layout_templates, every_layout_template_is_embedded_and_parses) {
    for (std::string_view name : kLayoutTemplates) {
        SCOPED_TRACE(std::string(name));
        // The lookup asks the embedded table itself, while has_template asks the shared engine,
        // which is built from that table plus the test pages.
        EXPECT_NE(find(name), nullptr);
        EXPECT_TRUE(engine().environment().has_template(name));
    }
    // The program's own loader over the embedded table alone.
    auto alone = common::utils::template_engine::create_template_engine(files());
    // This walks the whole embedded table, so a template left out of the list above is still
    // checked, and this time without the test pages beside it.
    for (const auto& file : files()) EXPECT_TRUE(alone.environment().has_template(file.path)) << file.path;
}

// The error context names no user. The drawer's checkbox is still expected while the drawer-side
// panel is not, so the frame keeps the toggle even on a page without a sidebar.
TEST(layout_templates, error_page_shows_status_title_and_description_without_sidebar) {
    std::string page = render("errors/error.html", testing::kErrorContext);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\" data-theme=\"light\">"));
    EXPECT_NE(page.find("<title>Velka</title>"), std::string::npos);
    EXPECT_NE(page.find(">404</p>"), std::string::npos);
    EXPECT_NE(page.find(">Page Not Found</h1>"), std::string::npos);
    // The context has plain apostrophes, and the engine prints them as &#x27;, so the raw sentence
    // would not be found here.
    EXPECT_NE(page.find("The page you&#x27;re looking for doesn&#x27;t exist or was removed."), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/\" class=\"nb-btn nb-cta mt-4\">Go Home</a>"), std::string::npos);
    EXPECT_EQ(page.find("drawer-side"), std::string::npos);
    EXPECT_NE(page.find("<body hx-ext=\"head-support\">"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"modal\"></div>"), std::string::npos);
    EXPECT_NE(page.find("id=\"toast-container\""), std::string::npos);
    EXPECT_NE(page.find("id=\"my-drawer\" type=\"checkbox\""), std::string::npos);
    EXPECT_TRUE(page.ends_with("</html>"));
}

TEST(layout_templates, head_links_assets_in_order_and_cleans_markdown) {
    std::string page = render("errors/error.html", testing::kErrorContext);
    // Pieces must appear in this order, with gaps allowed between them. Order matters for the
    // deferred scripts, which browsers run in document order once the page is parsed. The closing
    // head tag is an entry itself, which places the links before it and the inline script pieces
    // after it.
    constexpr std::string_view kInOrder[] = {
        "<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, maximum-scale=1\">",
        "<title>Velka</title>",
        "<link rel=\"preload\" href=\"/assets/htmx.min.js\" as=\"script\">",
        "<link rel=\"preload\" href=\"/assets/style.css\" as=\"style\">",
        "<link rel=\"stylesheet\" href=\"/assets/style.css\">",
        "<script src=\"/assets/htmx.min.js\" defer></script>",
        "<script src=\"/assets/theme-toggle.js\" defer></script>",
        "<script src=\"/assets/toast.js\" defer></script>",
        "<script src=\"/assets/htmx-head-ext.js\" defer></script>",
        "<script src=\"/assets/marked.min.js\" defer></script>",
        "<script src=\"/assets/purify.min.js\" defer></script>",
        "<script src=\"/assets/knowledge-graph.js\" defer></script>",
        "<link rel=\"icon\" href=\"/assets/icon/favicon.ico\">",
        "<link rel=\"apple-touch-icon\" href=\"/assets/icon/apple-touch-icon.png\" media=\"(device-width: 320px)\">",
        "<link rel=\"manifest\" href=\"/assets/manifest.json\">",
        "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">",
        "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">",
        "</head>",
        "htmx.config.globalViewTransitions = true",
        "<body",
        "DOMPurify.sanitize(marked.parse(",
        "window.renderAllMarkdown = function",
    };
    std::size_t at = 0;
    // Each search starts where the last match ended, so a piece found only earlier in the page
    // counts as missing. The assertion must stop the test on a miss: adding a length to npos wraps
    // around to a small offset, and later searches would start from the wrong place.
    for (std::string_view piece : kInOrder) {
        SCOPED_TRACE(std::string(piece));
        std::size_t found = page.find(piece, at);
        ASSERT_NE(found, std::string::npos);
        at = found + piece.size();
    }
    // Markdown reaches the page only through the sanitiser, with the link schemes narrowed.
    EXPECT_EQ(count(page, "innerHTML"), 1u);
    // The count just above allows a single innerHTML in the page, so this assignment is that one.
    EXPECT_NE(page.find("element.innerHTML = html;"), std::string::npos);
    EXPECT_NE(page.find("ALLOWED_URI_REGEXP: SAFE_URI"), std::string::npos);
    // The pattern lets through http, https and mailto, and addresses without a scheme: "/chat"
    // passes by its first character, "notes.html" because it ends without a colon. "javascript:x"
    // fails, since the letters run up to a colon, which the last group excludes.
    EXPECT_NE(page.find("/^(?:(?:https?|mailto):|[^a-z]|[a-z+.\\-]+(?:[^a-z+.\\-:]|$))/i"), std::string::npos);
}

TEST(layout_templates, signed_in_page_fills_title_head_and_main) {
    std::string page = render("test/chat_page.html", testing::kSignedInContext);
    EXPECT_NE(page.find("<title>Velka - Chat</title>"), std::string::npos);
    std::size_t manifest = page.find("/assets/manifest.json");
    std::size_t sse = page.find("<script src=\"/assets/htmx-ext-sse.js\" defer></script>");
    ASSERT_NE(sse, std::string::npos);
    // The manifest link belongs to the frame and the sse script to the page. Finding the script
    // after the link and before the head closes shows that a page's head block adds to the shared
    // links instead of replacing them.
    EXPECT_LT(manifest, sse);
    EXPECT_LT(sse, page.find("</head>"));
    EXPECT_NE(page.find("<section id=\"chat_container\">Hello &lt;world&gt;</section>"), std::string::npos);
    EXPECT_NE(page.find("class=\"drawer-side\""), std::string::npos);
    EXPECT_LT(page.find("id=\"chat_container\""), page.find("class=\"drawer-side\""));
    EXPECT_LT(page.find("class=\"drawer-side\""), page.find("<div id=\"modal\"></div>"));
}

// One sidebar context and what it must show. A conversation in edit has a title form instead of
// its link, so edit_forms and chat_links add up to the number of list items: three conversations
// with one in edit give 1 and 2.
struct SidebarCase {
    const char* name;
    const char* context;
    bool admin_link;
    int edit_forms;
    int chat_links;
};

// An absent admin flag must act as false, an absent archive as an empty one, and an edit id that
// names no conversation must leave the plain links alone. The first row can use data() as a C
// string because the view covers a whole string literal, which ends in a null.
const SidebarCase kSidebarCases[] = {
    {"admin_with_one_item_in_edit", testing::kSignedInContext.data(), true, 1, 2},
    {"not_admin_no_edit",
     R"({"user": {"id": "u1", "admin": false}, "conversation_archive": [{"id": "c1", "title": "A"}, {"id": "c2", "title": "B"}]})",
     false, 0, 2},
    {"empty_archive", R"({"user": {"id": "u1", "admin": false}, "conversation_archive": []})", false, 0, 0},
    {"missing_archive", R"({"user": {"id": "u1"}})", false, 0, 0},
    {"edit_id_matching_nothing",
     R"({"user": {"id": "u1", "admin": true}, "conversation_archive": [{"id": "c1", "title": "A"}], "edit_conversation_id": "zz"})",
     true, 0, 1},
};

TEST(layout_templates, sidebar_follows_user_archive_and_edited_conversation) {
    for (const auto& c : kSidebarCases) {
        SCOPED_TRACE(c.name);
        // The loop's paths print escaped ("&#x2f;"), which the browser reads as "/".
        std::string html = unescape_slashes(render("sidebar.html", c.context));
        EXPECT_TRUE(html.find("<div class=\"drawer-side\">") != std::string::npos);
        EXPECT_NE(html.find("aria-label=\"close sidebar\""), std::string::npos);
        EXPECT_NE(html.find("Recent Chats"), std::string::npos);
        EXPECT_EQ(html.find("href=\"/admin\"") != std::string::npos, c.admin_link);
        EXPECT_EQ(count(html, "hx-patch=\"/chat/"), static_cast<std::size_t>(c.edit_forms));
        // The needle relies on the ids in these cases starting with c. That also keeps the top
        // link to /chat out of the count.
        EXPECT_EQ(count(html, "<a href=\"/chat/c"), static_cast<std::size_t>(c.chat_links));
        EXPECT_EQ(count(html, "<li id=\"conversation-"), static_cast<std::size_t>(c.edit_forms + c.chat_links));
        // Top links in their order, then the bottom ones.
        std::size_t at = 0;
        for (std::string_view piece : {"href=\"/\"", "Dashboard", "href=\"/knowledge\"", "Knowledge", "href=\"/content\"",
                                       "Content", "href=\"/chat\"", "Chat", "href=\"/search\"", "Search",
                                       "href=\"/scratchpad\"", "Scratchpad", "hx-get=\"/ingress-form\"", "Add Content",
                                       "href=\"/account\"", "Account", "href=\"/signout\"", "Logout"}) {
            std::size_t found = html.find(piece, at);
            ASSERT_NE(found, std::string::npos) << piece;
            // The next search starts on this match, not past it. That is enough because no piece
            // occurs inside the one before it; the case differs in pairs such as "/knowledge" and
            // "Knowledge".
            at = found;
        }
    }
}

TEST(layout_templates, sidebar_item_in_edit_holds_the_title_form) {
    std::string html = render("sidebar.html", testing::kSignedInContext);
    std::size_t item = html.find("<li id=\"conversation-c2\"");
    ASSERT_NE(item, std::string::npos);
    // The view covers this one list item up to its closing tag, so the same text elsewhere in the
    // sidebar cannot satisfy the checks. It points into html, which must stay unchanged while the
    // view is in use.
    std::string_view li(html.data() + item, html.find("</li>", item) - item);
    EXPECT_NE(li.find("hx-patch=\"/chat/c2/title\" hx-target=\".drawer-side\" hx-swap=\"outerHTML\""), std::string::npos);
    EXPECT_NE(li.find("name=\"title\" value=\"Reading list\""), std::string::npos);
    EXPECT_NE(li.find("hx-get=\"/chat/sidebar\" hx-target=\".drawer-side\" hx-swap=\"outerHTML\""), std::string::npos);

    // c1 is not the edited conversation, so its item must carry the link with the escaped title,
    // along with the title and delete requests.
    item = html.find("<li id=\"conversation-c1\"");
    std::string_view other(html.data() + item, html.find("</li>", item) - item);
    EXPECT_NE(other.find(">Trip &lt;planning&gt;</a>"), std::string::npos);
    EXPECT_NE(other.find("hx-get=\"/chat/c1/title\""), std::string::npos);
    EXPECT_NE(other.find("hx-delete=\"/chat/c1\" hx-target=\".drawer-side\" hx-swap=\"outerHTML\" "
                         "hx-confirm=\"Are you sure you want to delete this chat?\""),
              std::string::npos);
    // This is the title of c3. It brings the apostrophe, double quotes and ampersand, where c1
    // brings angle brackets.
    EXPECT_NE(html.find("Ann&#x27;s &quot;notes&quot; &amp; more"), std::string::npos);
}

TEST(layout_templates, search_field_keeps_the_previous_query_only) {
    struct Case {
        const char* context;
        const char* value;
    };
    // The first value lands inside a quoted attribute, so its special characters must come out
    // escaped. A missing query_param has to render just like an empty one.
    const Case kCases[] = {
        {R"({"query_param": "graph & <vectors>"})", "value=\"graph &amp; &lt;vectors&gt;\""},
        {R"({"query_param": ""})", "value=\"\""},
        {"{}", "value=\"\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.context);
        std::string html = render("searchbar.html", c.context);
        EXPECT_NE(html.find(c.value), std::string::npos);
        EXPECT_NE(html.find("hx-boost=\"true\" method=\"get\" action=\"/search\""), std::string::npos);
        // In htmx terms, typing sends a request once the value has changed and 500 ms have passed
        // without another key. The search event covers browsers that fire it when the field is
        // cleared with its own button, where no key is released.
        EXPECT_NE(html.find("keyup changed delay:500ms from:#search-input, search from:#search-input"), std::string::npos);
        EXPECT_NE(html.find("hx-push-url=\"true\""), std::string::npos);
        EXPECT_NE(html.find("id=\"search-input\" type=\"search\" name=\"query\" aria-label=\"Search\" autocomplete=\"off\""),
                  std::string::npos);
        EXPECT_NE(html.find(">Search</button>"), std::string::npos);
        EXPECT_NE(html.find("press <kbd class=\"nb-kbd\">Enter</kbd>"), std::string::npos);
    }
}

TEST(layout_templates, navigation_bar_holds_search_drawer_label_and_theme_switch) {
    std::string html = render("navigation_bar.html");
    std::size_t search = html.find("id=\"search-input\"");
    // The label works through its for attribute: a click flips the my-drawer checkbox, which the
    // page frame provides. The two ids must stay the same.
    std::size_t hamburger = html.find("<label for=\"my-drawer\" aria-label=\"open sidebar\"");
    std::size_t theme = html.find("class=\"theme-controller\" value=\"dark\"");
    ASSERT_NE(search, std::string::npos);
    ASSERT_NE(hamburger, std::string::npos);
    ASSERT_NE(theme, std::string::npos);
    EXPECT_LT(search, hamburger);
    EXPECT_LT(hamburger, theme);
    EXPECT_NE(html.find("lg:hidden"), std::string::npos);
    EXPECT_NE(html.find("theme-sun"), std::string::npos);
    EXPECT_NE(html.find("theme-moon"), std::string::npos);
}

TEST(layout_templates, modal_frame_places_every_block) {
    std::string html = render("test/modal.html", R"({"id": "t1"})");
    EXPECT_TRUE(html.starts_with("<dialog id=\"body_modal\" class=\"modal\">"));
    EXPECT_NE(html.find("<div class=\"modal-box w-11/12 max-w-[90ch]\">"), std::string::npos);
    // The address comes from the page's form_attributes block, with the context's id filled in:
    // "t1" gives /content/t1.
    EXPECT_NE(html.find("<form id=\"modal_form\" hx-patch=\"/content/t1\">"), std::string::npos);
    std::size_t content = html.find("<h3>Edit Content</h3>");
    std::size_t close = html.find(">Close</button>");
    std::size_t primary = html.find(">Save Changes</button>");
    ASSERT_NE(content, std::string::npos);
    // Close comes from the frame, while the heading and Save Changes come from the page's blocks,
    // so this order shows where the frame puts each block.
    EXPECT_LT(content, close);
    EXPECT_LT(close, primary);
    EXPECT_NE(html.find("<form method=\"dialog\" class=\"modal-backdrop\">"), std::string::npos);
    EXPECT_NE(html.find("dialog.showModal()"), std::string::npos);
    // htmx events bubble, so a request made by an element inside the form would reach the same
    // handler. Comparing the event's element with the form keeps such a request from counting as
    // the form's own success.
    EXPECT_NE(html.find("event.detail.elt === form && event.detail.successful"), std::string::npos);
}

TEST(layout_templates, icons_are_inline_outline_drawings) {
    for (std::string_view name : kLayoutTemplates) {
        if (!name.starts_with("icons/")) continue;
        SCOPED_TRACE(std::string(name));
        // The checks on both ends leave no room for a line break or space around the drawing,
        // which would show up where an icon sits inline beside text.
        std::string svg = render(name);
        // The hamburger is the one icon expected on a 20 by 20 grid; the others use 24 by 24.
        bool hamburger = name == "icons/hamburger_icon.html";
        EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
        EXPECT_TRUE(svg.ends_with("</svg>"));
        EXPECT_NE(svg.find(hamburger ? "viewBox=\"0 0 20 20\" width=\"20\" height=\"20\"" : "viewBox=\"0 0 24 24\" width=\"24\" height=\"24\""),
                  std::string::npos);
        EXPECT_NE(svg.find("fill=\"none\" stroke=\"currentColor\""), std::string::npos);
    }
    EXPECT_NE(render("icons/chevron_icon.html").find("id=\"toggle-icon\""), std::string::npos);
}

TEST(layout_templates, read_and_scratchpad_icons_repeat_book_and_pencil) {
    EXPECT_EQ(render("icons/read_icon.html"), render("icons/book_icon.html"));
    EXPECT_EQ(render("icons/scratchpad_icon.html"), render("icons/pencil_icon.html"));
    // Without this, the two equalities above would also hold if all four icons came out the same.
    EXPECT_NE(render("icons/book_icon.html"), render("icons/pencil_icon.html"));
}

// Despite its .js name, the template renders script tags around its code, so its output belongs
// inside a page and would not run as a script file.
TEST(layout_templates, theme_script_template_is_an_inline_script) {
    std::string js = render("scripts/theme-toggle.js");
    EXPECT_TRUE(js.starts_with("<script>"));
    EXPECT_TRUE(js.ends_with("</script>"));
    EXPECT_NE(js.find("localStorage.setItem(\"theme\", chosen)"), std::string::npos);
    EXPECT_NE(js.find("console.log("), std::string::npos);
}

}  // namespace
}  // namespace html_router::templates
