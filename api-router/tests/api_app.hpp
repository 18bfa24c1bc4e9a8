#pragma once
// The whole router of the programs (the web routes with their layers and the JSON API nested
// under "/api/v1") served on a loopback port over a fresh migrated database, with object storage
// in a temporary data directory and helpers to make users with API keys.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api_router/api_router.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "html_router/router_factory.hpp"
#include "platform/log/testing.hpp"
#include "test_server.hpp"
#include "testing/database.hpp"

namespace api_router::testing {

using common::storage::db::SurrealDbClient;
using common::storage::types::User;
using platform::http::testing::Header;
using platform::http::testing::Reply;
using platform::http::testing::TestClient;
using platform::http::testing::TestServer;

inline constexpr std::string_view kBoundary = "Api8oundary";

struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> file_name;  // a file part when set
};

inline std::string multipart_body(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file_name) body += "; filename=\"" + *part.file_name + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return body + "--" + std::string(kBoundary) + "--\r\n";
}

inline Header multipart_type() { return {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}; }

class ApiApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto fresh = ::testing::database::fresh_database(::testing::database::Transport::Memory, true);
        ASSERT_TRUE(fresh) << fresh.error();
        db_ = std::make_shared<const SurrealDbClient>(std::move(*fresh));
        char pattern[] = "/tmp/velka-api-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir_ = pattern;
        serve(db_);
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(data_dir_);
    }

    // (Re)starts the server over a database handle.
    void serve(std::shared_ptr<const SurrealDbClient> db) {
        server_.reset();
        // Sessions live in the fixture's own database, which stays open.
        auto store = run(common::storage::db::create_session_store(*db_));
        ASSERT_TRUE(store) << store.error().debug();
        auto sessions = std::make_shared<const common::storage::db::SessionStore>(std::move(*store));
        common::utils::config::AppConfig config;
        config.data_dir = data_dir_.native();
        auto openai = std::make_shared<const platform::openai::Client>("key", "http://127.0.0.1:9");
        auto html = std::make_shared<const html_router::HtmlState>(
            html_router::HtmlState::create(db, openai, sessions, config, nullptr));
        auto router = html_router::html_routes(html);
        router.nest("/api/v1", build_api_router(std::make_shared<const ApiState>(ApiState{db, config})));
        server_.emplace(std::move(router));
    }

    template <class T>
    static T run(boost::asio::awaitable<T> work) {
        return ::testing::database::run(std::move(work));
    }

    const SurrealDbClient& db() const { return *db_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    TestClient client() const { return TestClient(server_->port()); }

    // A stored user and a freshly issued API key of theirs.
    std::string user_with_key(const std::string& user_id) {
        User user;
        user.id = user_id;
        user.email = user_id + "@example.com";
        user.password = "hash";
        user.timezone = "UTC";
        auto stored = run(db().store_item(user));
        EXPECT_TRUE(stored) << stored.error().debug();
        return issue_key(user_id);
    }
    std::string issue_key(const std::string& user_id) {
        auto key = run(User::set_api_key(user_id, db()));
        EXPECT_TRUE(key) << key.error().debug();
        return key ? *key : std::string();
    }

    Reply ingress(const std::string& key, const std::vector<Part>& parts, std::vector<Header> extra = {}) {
        extra.push_back({"X-API-Key", key});
        extra.push_back(multipart_type());
        return client().send(platform::http::beast_http::verb::post, "/api/v1/ingress", std::move(extra),
                             multipart_body(parts));
    }

private:
    std::shared_ptr<const SurrealDbClient> db_;
    std::filesystem::path data_dir_;
    std::optional<TestServer> server_;
};

}  // namespace api_router::testing
