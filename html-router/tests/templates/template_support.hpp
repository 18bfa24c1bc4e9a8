#pragma once
// Shared by the template tests: the embedded templates plus a few test pages built on them, loaded
// into the page template engine exactly as the program loads them.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/template_engine.hpp"
#include "html_router_templates.hpp"

namespace html_router::templates::testing {

using common::utils::template_engine::TemplateEngine;
using common::utils::template_engine::TemplateFile;
using common::utils::template_engine::Value;

// Pages the way the area templates use the frame: a signed-in page with its own title and head,
// and a modal filling every block of the modal frame.
inline const std::vector<TemplateFile>& test_pages() {
    static const std::vector<TemplateFile> kPages = {
        {"test/chat_page.html",
         "{% extends \"body_base.html\" %}{% block title %}Velka - Chat{% endblock %}"
         "{% block head %}<script src=\"/assets/htmx-ext-sse.js\" defer></script>{% endblock %}"
         "{% block main %}<section id=\"chat_container\">{{ greeting }}</section>{% endblock %}"},
        {"test/modal.html",
         "{% extends \"modal_base.html\" %}{% block modal_class %}w-11/12 max-w-[90ch]{% endblock %}"
         "{% block form_attributes %}hx-patch=\"/content/{{ id }}\"{% endblock %}"
         "{% block modal_content %}<h3>Edit Content</h3>{% endblock %}"
         "{% block primary_actions %}<button type=\"submit\" class=\"nb-btn nb-cta\">Save Changes</button>{% endblock %}"},
        // For the browser tests: `setup` runs in the head before any asset script, `after` on load.
        {"test/scripts_page.html",
         "{% extends \"head_base.html\" %}{% block head %}<script>{{ setup|safe }}</script>{% endblock %}"
         "{% block body %}<body>{% include \"theme_toggle.html\" %}<div id=\"toast-container\"></div>"
         "<div id=\"md\" class=\"markdown-content\" data-content=\"{{ md }}\">{{ md }}</div><hr id=\"after-md\">"
         "{% if graph %}<div id=\"knowledge-graph\" data-entity-type=\"Idea\"></div>{% endif %}"
         "<div id=\"modal\">{% if modal %}{% include \"test/modal.html\" %}{% endif %}</div>"
         "<script>window.addEventListener(\"load\", function () { {{ after|safe }} });</script></body>{% endblock %}"},
    };
    return kPages;
}

inline std::vector<TemplateFile> embedded_and_test_templates() {
    std::vector<TemplateFile> all;
    for (const auto& file : files()) all.push_back({file.path, file.bytes});
    for (const auto& page : test_pages()) all.push_back(page);
    return all;
}

inline const TemplateEngine& engine() {
    static const TemplateEngine kEngine = [] {
        auto all = embedded_and_test_templates();
        return common::utils::template_engine::create_template_engine(std::span<const TemplateFile>(all));
    }();
    return kEngine;
}

inline Value context(std::string_view json) {
    return common::utils::template_engine::from_json(nlohmann::ordered_json::parse(json));
}

// The context of a signed-in page with three conversations in the sidebar.
constexpr std::string_view kSignedInContext = R"({
  "user": {"id": "u1", "email": "ann@example.com", "admin": true, "timezone": "Europe/Oslo"},
  "conversation_archive": [
    {"id": "c1", "title": "Trip <planning>", "user_id": "u1"},
    {"id": "c2", "title": "Reading list", "user_id": "u1"},
    {"id": "c3", "title": "Ann's \"notes\" & more", "user_id": "u1"}
  ],
  "edit_conversation_id": "c2",
  "query_param": "graph & vectors",
  "greeting": "Hello <world>"
})";

constexpr std::string_view kErrorContext = R"({
  "status_code": 404,
  "title": "Page Not Found",
  "description": "The page you're looking for doesn't exist or was removed."
})";

}  // namespace html_router::templates::testing
