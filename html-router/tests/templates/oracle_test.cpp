// The layout templates rendered by our engine and by Jinja2 (python3-jinja2, the reference) with
// the same context must agree byte for byte, once our escapes of ' " / are brought to Jinja2's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "template_support.hpp"

namespace html_router::templates {
namespace {

// Renders each case with this engine and with the Python reference and expects equal text. All
// cases go to the reference in a single run, through a temporary JSON file, and come back as an
// array that is matched to the cases by index. Each answer holds an ok flag with either an output
// or an error. Just our own output is rewritten before the comparison; the reference text is used
// as it came.
struct OracleCase {
    const char* entry;
    std::string_view context;
};

// Some templates appear more than once to reach different branches: the account page has
// new_api_key once null and once set. In the admin case the image model "gone" is missing from
// available_models, so a setting with no matching option is compared too.
const OracleCase kCases[] = {
    {"errors/error.html", testing::kErrorContext},
    {"errors/error.html", R"({"status_code": 400, "title": "Bad Request", "description": "Title <b>&</b> \"quotes\""})"},
    {"test/chat_page.html", testing::kSignedInContext},
    {"body_base.html", R"({"user": {"id": "u1", "admin": false}, "conversation_archive": []})"},
    {"sidebar.html", R"({"user": {"id": "u1", "admin": false}})"},
    {"searchbar.html", R"({"query_param": "it's <here>"})"},
    {"test/modal.html", R"({"id": "t/1"})"},
    {"icons/read_icon.html", "{}"},
    {"scripts/theme-toggle.js", "{}"},
    {"auth/signin_base.html", "{}"},
    {"auth/signup_form.html", "{}"},
    {"auth/change_password_form.html", "{}"},
    {"auth/account_settings.html", R"({"user": {"id": "u1", "email": "a&b@example.com", "admin": true, "timezone": "Europe/Oslo"},
        "timezones": ["Africa/Abidjan", "Europe/Oslo", "Zulu"], "conversation_archive": [{"id": "c1", "title": "<t>"}],
        "api_key_exists": true, "new_api_key": null})"},
    {"auth/account_settings.html", R"({"user": {"id": "u1", "email": "a@example.com", "admin": false, "timezone": ""},
        "timezones": [], "conversation_archive": [], "api_key_exists": true, "new_api_key": "vk_0123"})"},
    {"admin/base.html", R"({"user": {"id": "u1", "admin": true}, "conversation_archive": [], "users": 2,
        "analytics": {"id": "current", "page_loads": 7, "visitors": 3},
        "settings": {"registrations_enabled": false, "query_model": "m1", "processing_model": "m2",
                     "image_processing_model": "gone", "voice_processing_model": "m1", "embedding_model": "m2",
                     "embedding_dimensions": 1536},
        "available_models": {"object": "list", "data": [{"id": "m1"}, {"id": "m2"}]}})"},
    {"admin/edit_ingestion_prompt_modal.html", R"({"settings": {"ingestion_system_prompt": "Say <b>it's</b>"},
        "default_ingestion_prompt": "a & b"})"},
};

// The pairs stand for the same characters in different spelling: hex 27 is decimal 39, the
// apostrophe. Each search resumes after the inserted text, so a replacement is never scanned
// again.
std::string to_jinja_escapes(std::string s) {
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    };
    replace_all("&#x27;", "&#39;");
    replace_all("&quot;", "&#34;");
    replace_all("&#x2f;", "/");
    return s;
}

nlohmann::ordered_json run_jinja2() {
    nlohmann::ordered_json templates = nlohmann::ordered_json::object();
    // Templates extend and include each other by name, so each case carries the whole set and not
    // just its entry.
    for (const auto& file : testing::embedded_and_test_templates()) templates[std::string(file.name)] = file.source;
    nlohmann::ordered_json input = nlohmann::ordered_json::array();
    for (const auto& c : kCases)
        input.push_back({{"templates", templates}, {"entry", c.entry}, {"context", nlohmann::ordered_json::parse(c.context)}});

    // The process id keeps test runs going on at the same time from overwriting each other's
    // input.
    auto path = std::filesystem::temp_directory_path() / ("html_router_oracle_" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the command reads it.
    std::ofstream(path) << input.dump();
    // Without the variable the script's path is relative, so it resolves only from a working
    // directory two levels below the source root.
    const char* root = std::getenv("VELKA_SOURCE_DIR");
    std::string command = "python3 '" + std::string(root ? root : "../..") + "/platform/jinja/tests/oracle/render.py' '" +
                          path.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    // With exceptions turned off, empty or broken output gives a discarded value instead of a
    // throw, and the caller's is_array check reports it.
    return nlohmann::ordered_json::parse(output, nullptr, false);
}

TEST(layout_oracle, renders_like_jinja2) {
    auto reference = run_jinja2();
    ASSERT_TRUE(reference.is_array()) << "the reference renderer did not answer; is python3-jinja2 installed?";
    ASSERT_EQ(reference.size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        // The start of the context tells apart cases that share an entry; substr stops at the end
        // of a shorter one.
        SCOPED_TRACE(std::string(c.entry) + " " + std::string(c.context.substr(0, 60)));
        ASSERT_TRUE(reference[i]["ok"].get<bool>()) << reference[i]["error"].get<std::string>();
        auto ours = testing::engine().render(c.entry, testing::context(c.context));
        ASSERT_TRUE(ours) << ours.error().display();
        EXPECT_EQ(to_jinja_escapes(*ours), reference[i]["output"].get<std::string>());
    }
}

}  // namespace
}  // namespace html_router::templates
