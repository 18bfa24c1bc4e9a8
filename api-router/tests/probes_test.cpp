// Liveness, readiness and the categories of the acting user.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api_app.hpp"

namespace api_router::testing {
namespace {

namespace surreal = platform::surreal;

// Checks over HTTP that the liveness and readiness routes answer 200 with fixed JSON and no key,
// and that the category list depends on whose key is sent. The fixture writes content rows
// straight into the database under a user id, then reads the categories back through the route
// with that user's key. The user must therefore be created with the same id the rows carry.
class Probes : public ApiApp {
protected:
    void store_content(const std::string& user_id, const std::string& category) {
        surreal::Object params{{"user_id", user_id}, {"category", category}};
        auto created = run(db().query("CREATE text_content SET created_at = time::now(), updated_at = time::now(), "
                                      "text = 't', category = $category, user_id = $user_id;",
                                      std::move(params)));
        // A fatal assertion leaves just this helper, so after a failed insert the calling test
        // still runs on to its own checks.
        ASSERT_TRUE(common::storage::types::expect_ok(created, 0));
    }
    std::vector<std::string> categories(const std::string& key) {
        auto reply = client().get("/api/v1/categories", {{"X-API-Key", key}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        auto list = nlohmann::json::parse(reply.body).get<std::vector<std::string>>();
        // Sorting makes the comparison independent of the order the route returns. Duplicates
        // survive it, so a repeated category would still fail the test.
        std::ranges::sort(list);
        return list;
    }
};

TEST_F(Probes, live_and_ready_answer_without_a_key) {
    auto live = client().get("/api/v1/live");
    EXPECT_EQ(live.status, 200u);
    EXPECT_EQ(live.body, R"({"status":"ok"})");
    auto ready = client().get("/api/v1/ready");
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.header("Content-Type"), "application/json");
    EXPECT_EQ(ready.body, R"({"status":"ok","checks":{"db":"ok"}})");
}

TEST_F(Probes, categories_are_the_users_own_distinct_categories) {
    auto first = user_with_key("u1");
    auto second = user_with_key("u2");
    auto reply = client().get("/api/v1/categories", {{"X-API-Key", first}});
    // With nothing stored the body must be an empty array, not null or an error.
    EXPECT_EQ(reply.body, "[]");

    store_content("u1", "b");
    store_content("u1", "a");
    store_content("u1", "b");
    // An empty category counts as a value of its own and sorts first in the expected list.
    store_content("u1", "");
    store_content("u2", "a");
    store_content("u2", "only theirs");
    EXPECT_EQ(categories(first), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(categories(second), (std::vector<std::string>{"a", "only theirs"}));
}

TEST_F(Probes, categories_without_a_key_are_refused_before_any_query) {
    auto reply = client().get("/api/v1/categories");
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, R"({"error":"You have to be authenticated","status":"error"})");
}

}  // namespace
}  // namespace api_router::testing
