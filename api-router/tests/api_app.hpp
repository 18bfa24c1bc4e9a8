#pragma once
// The whole router of the programs (the web routes with their layers, and the JSON API nested
// under "/api/v1") over the web fixture's database, with object storage in a temporary data
// directory, and helpers for users with API keys and for ingress forms.

#include <stdlib.h>

#include <filesystem>

#include "api_router/api_router.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "platform/log/testing.hpp"
#include "multipart_body.hpp"
#include "web_app.hpp"

namespace api_router::testing {

using common::storage::db::SurrealDbClient;
using html_router::testing::Header;
using html_router::testing::Reply;
using html_router::testing::User;

using html_router::testing::kBoundary;
using html_router::testing::multipart_body;
using html_router::testing::Part;

class ApiApp : public html_router::testing::WebApp {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velka-api-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir_ = pattern;
        WebApp::SetUp();
    }
    void TearDown() override { std::filesystem::remove_all(data_dir_); }

    // The pages store and serve files in the same data directory as the API.
    common::utils::config::AppConfig app_config() override {
        common::utils::config::AppConfig config;
        config.data_dir = data_dir_.native();
        return config;
    }

    platform::http::Router app_router(std::shared_ptr<const html_router::HtmlState> state) override {
        auto config = app_config();
        auto db = api_db_ ? api_db_ : state->db_handle;
        auto router = html_router::html_routes(std::move(state));
        router.nest("/api/v1", build_api_router(std::make_shared<const ApiState>(ApiState{db, config})));
        return router;
    }

    // Serves the API over another database handle from now on.
    void serve_api_over(std::shared_ptr<const SurrealDbClient> db) {
        api_db_ = std::move(db);
        start();
    }

    // A stored user and a freshly issued API key of theirs.
    std::string user_with_key(const std::string& user_id) {
        store_user(user_id);
        return issue_key(user_id);
    }
    std::string issue_key(const std::string& user_id) {
        auto key = run(User::set_api_key(user_id, db()));
        EXPECT_TRUE(key) << key.error().debug();
        return key ? *key : std::string();
    }

    Reply ingress(const std::string& key, const std::vector<Part>& parts, std::vector<Header> extra = {}) {
        extra.push_back({"X-API-Key", key});
        extra.push_back({"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)});
        return client().send(platform::http::beast_http::verb::post, "/api/v1/ingress", std::move(extra),
                             multipart_body(parts));
    }

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<const SurrealDbClient> api_db_;
};

}  // namespace api_router::testing
