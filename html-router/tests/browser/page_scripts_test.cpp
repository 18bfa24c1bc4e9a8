// The page scripts in a real Chromium: the embedded assets are written to a folder, a page built on
// the embedded head loads them from there, and the DOM after loading is compared with what the
// scripts must have done. Pages are read after a fixed span of virtual time, so timers run
// deterministically; what the browser does at its next frame instead (a dialog's close event) is
// waited for in a driven browser.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "../templates/template_support.hpp"
#include "html_router_assets.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/cdp/readability.hpp"

namespace html_router {
namespace {

namespace fs = std::filesystem;
namespace cdp = platform::cdp;
using namespace std::chrono_literals;

class PageScriptsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("html_router_pages_" + std::to_string(::getpid()));
        for (const auto& file : assets::files()) {
            fs::path path = dir_ / "assets" / std::string(file.path);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Renders the test page with the context into the folder; empty when it does not render.
    fs::path write_page(const nlohmann::ordered_json& page_context) {
        auto page = templates::testing::engine().render("test/scripts_page.html",
                                                        common::utils::template_engine::from_json(page_context));
        EXPECT_TRUE(page) << page.error().display();
        if (!page) return {};
        // The page links "/assets/..."; from a file the folder beside it serves.
        std::string html = *page;
        for (std::size_t at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at))
            html.replace(at, 9, "\"assets/");
        fs::path file = dir_ / ("page" + std::to_string(++pages_) + ".html");
        std::ofstream(file) << html;
        return file;
    }

    // Renders the test page with the context, loads it in headless Chromium and returns the DOM.
    std::string load(const nlohmann::ordered_json& page_context) {
        fs::path file = write_page(page_context);
        if (file.empty()) return {};
        fs::path profile = dir_ / ("profile" + std::to_string(pages_));
        std::string command = "chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                              profile.string() + "' --virtual-time-budget=1500 --dump-dom 'file://" + file.string() +
                              "' 2>/dev/null";
        std::string dom;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) dom.append(buffer, n);
            ::pclose(pipe);
        }
        EXPECT_FALSE(dom.empty()) << "chromium gave no DOM for " << command;
        return dom;
    }

    // Loads the test page in a driven Chromium and returns the DOM once the expression holds (or,
    // failing the test, when it has not held within a long while).
    std::string load_when(const nlohmann::ordered_json& page_context, const std::string& condition) {
        fs::path file = write_page(page_context);
        if (file.empty()) return {};
        auto browser = cdp::Browser::launch({});
        if (!browser) {
            ADD_FAILURE() << browser.error().message;
            return {};
        }
        auto tab = browser->new_tab();
        if (!tab) {
            ADD_FAILURE() << tab.error().message;
            return {};
        }
        auto enabled = tab->call("Page.enable");
        auto loaded = enabled ? tab->navigate("file://" + file.string(), 15s) : std::unexpected(enabled.error());
        if (!loaded) {
            ADD_FAILURE() << loaded.error().message;
            return {};
        }
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        bool held = false;
        while (!held && std::chrono::steady_clock::now() < deadline) {
            auto value = tab->evaluate("Boolean(" + condition + ")");
            held = value && *value == true;
            if (!held) std::this_thread::sleep_for(20ms);
        }
        auto dom = cdp::page_html(*tab);
        EXPECT_TRUE(dom) << dom.error().message;
        EXPECT_TRUE(held) << condition << " never held in " << dom.value_or("");
        return dom.value_or("");
    }

    // What the Markdown script put into #md (its source attribute is dropped on load first).
    static std::string rendered_markdown(const std::string& dom) {
        std::size_t start = dom.find("<div id=\"md\" class=\"markdown-content\">");
        std::size_t end = dom.find("<hr id=\"after-md\">");
        if (start == std::string::npos || end == std::string::npos) return "(no #md element)";
        return dom.substr(start, end - start);
    }

    static inline fs::path dir_;
    static inline int pages_ = 0;
};

constexpr const char* kDropSource = "document.getElementById('md').removeAttribute('data-content');";

TEST_F(PageScriptsTest, markdown_is_rendered_and_cleaned_of_active_content) {
    std::string md =
        "# Title\n\n**bold** and *it*\n\n"
        "[web](https://example.com/a) [mail](mailto:ann@example.com) [page](/content?x=1) [rel](notes.html)\n\n"
        "[js](javascript:document.body.setAttribute('data-pwned','1')) [tel](tel:123) [data](data:text/html,hi) "
        "[vb](vbscript:x)\n\n"
        "<img src=\"x\" onerror=\"document.body.setAttribute('data-pwned','2')\">\n\n"
        "<script>document.body.setAttribute('data-pwned','3')</script>\n\n"
        "<a href=\"JaVaScRiPt:alert(1)\">mixed case</a> <iframe src=\"https://example.com\"></iframe>\n";
    std::string dom = load({{"md", md}, {"after", kDropSource}});
    std::string out = rendered_markdown(dom);
    SCOPED_TRACE(out);

    for (std::string_view kept : {"<h1>Title</h1>", "<strong>bold</strong>", "<em>it</em>",
                                  "<a href=\"https://example.com/a\">web</a>", "<a href=\"mailto:ann@example.com\">mail</a>",
                                  "<a href=\"/content?x=1\">page</a>", "<a href=\"notes.html\">rel</a>", "<img src=\"x\">"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
    for (std::string_view dropped : {"javascript:", "JaVaScRiPt:", "tel:", "data:", "vbscript:", "onerror", "<script",
                                     "<iframe", "data-pwned"})
        EXPECT_EQ(out.find(dropped), std::string::npos) << dropped;
    EXPECT_EQ(dom.find("data-pwned=\""), std::string::npos);
}

TEST_F(PageScriptsTest, markdown_element_keeps_its_escaped_text_without_the_sanitiser) {
    // Without DOMPurify nothing is inserted as HTML: the server's escaped text stays.
    std::string dom = load({{"md", "**bold** <b>raw</b>"},
                            {"setup", "Object.defineProperty(window, 'DOMPurify', {value: undefined, writable: false});"},
                            {"after", kDropSource}});
    std::string out = rendered_markdown(dom);
    EXPECT_NE(out.find("**bold** &lt;b&gt;raw&lt;/b&gt;"), std::string::npos) << out;
    EXPECT_EQ(out.find("<strong>"), std::string::npos) << out;
}

TEST_F(PageScriptsTest, toasts_show_texts_as_plain_text_with_their_type) {
    std::string after =
        "document.body.dispatchEvent(new CustomEvent('toast', {detail: {title: 'Saved <b>', description: 'All <i>good</i>', type: 'success'}}));"
        "document.body.dispatchEvent(new CustomEvent('toast', {detail: {title: 'No text'}}));"
        "show_toast('Plain');";
    std::string dom = load({{"md", ""}, {"after", after}});
    std::size_t container = dom.find("<div id=\"toast-container\">");
    ASSERT_NE(container, std::string::npos) << dom;
    std::string toasts = dom.substr(container, dom.find("<div id=\"md\"") - container);
    SCOPED_TRACE(toasts);
    struct Expected {
        const char* classes;
        const char* body;
    };
    const Expected kToasts[] = {
        {"class=\"alert toast-alert alert-success\"",
         "<div class=\"toast-alert-title\">Saved &lt;b&gt;</div><div>All &lt;i&gt;good&lt;/i&gt;</div>"},
        {"class=\"alert toast-alert alert-warning\"", "<span>An event occurred, but details are missing.</span>"},
        {"class=\"alert toast-alert alert-info\"", "<span>Plain</span>"},
    };
    std::size_t at = 0;
    for (const auto& toast : kToasts) {
        std::size_t found = toasts.find(toast.classes, at);
        ASSERT_NE(found, std::string::npos) << toast.classes;
        std::size_t body = toasts.find(toast.body, found);
        ASSERT_NE(body, std::string::npos) << toast.body;
        at = body;
    }
    EXPECT_NE(toasts.find("opacity: 1"), std::string::npos);
}

TEST_F(PageScriptsTest, theme_comes_from_storage_else_the_browser_preference) {
    struct ThemeCase {
        const char* name;
        const char* setup;
        const char* theme;
    };
    const ThemeCase kCases[] = {
        {"stored_dark", "localStorage.setItem('theme', 'dark');", "dark"},
        {"stored_light", "localStorage.setItem('theme', 'light');", "light"},
        {"nothing_stored_headless_prefers_light", "localStorage.clear();", "light"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string dom = load({{"md", ""},
                                {"setup", c.setup},
                                {"after", "document.body.setAttribute('data-ticked', String(document.querySelector('.theme-controller').checked));"}});
        EXPECT_NE(dom.find(std::string("data-theme=\"") + c.theme + "\""), std::string::npos);
        EXPECT_NE(dom.find(std::string("data-ticked=\"") + (std::string_view(c.theme) == "dark" ? "true" : "false") + "\""),
                  std::string::npos);
    }
}

TEST_F(PageScriptsTest, graph_reports_a_library_that_does_not_load) {
    // From a file, "/assets/d3.min.js" names nothing, so the graph must say so in its element.
    std::string dom = load({{"md", ""}, {"graph", true}, {"after", ""}});
    EXPECT_NE(dom.find("<div class=\"alert alert-error\">Unable to load graph library (D3).</div>"), std::string::npos)
        << dom.substr(dom.find("<hr"));
}

TEST_F(PageScriptsTest, modal_opens_when_inserted_and_is_emptied_when_closed) {
    std::string open = load_when({{"md", ""}, {"modal", true}, {"id", "t1"}, {"after", ""}},
                                 "document.getElementById('body_modal').open");
    EXPECT_NE(open.find("<dialog id=\"body_modal\" class=\"modal\" open=\"\">"), std::string::npos) << open;
    EXPECT_NE(open.find("<h3>Edit Content</h3>"), std::string::npos);

    // Chromium fires the close event, which empties the dialog, with its next frame.
    std::string closed =
        load_when({{"md", ""}, {"modal", true}, {"id", "t1"}, {"after", "document.getElementById('body_modal').close();"}},
                  "document.getElementById('body_modal').childElementCount === 0");
    EXPECT_NE(closed.find("<div id=\"modal\"><dialog id=\"body_modal\" class=\"modal\"></dialog></div>"),
              std::string::npos)
        << closed;
}

}  // namespace
}  // namespace html_router
