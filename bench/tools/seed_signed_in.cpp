// Writes a user and a session signed in as that user straight into the database `main` uses
// (the same SURREALDB_* environment), and prints the Cookie header value "session=<id>"; with
// "--api-key", issues the user an API key instead and prints the key; with "--dashboard", also
// gives the user 1,000 text contents and 200 unfinished tasks (Failed, retried a day from now, so
// no worker takes them) for the dashboard to show.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <expected>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/storage/db.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/config.hpp"
#include "html_router/session/auth_session.hpp"

namespace {

namespace asio = boost::asio;
namespace db = common::storage::db;

constexpr std::string_view kUserId = "bench-user";
constexpr int kContents = 1000;
constexpr int kTasks = 200;
constexpr int kBatch = 100;

// Writes in batches of one transaction each.
template <class T, class Make>
asio::awaitable<std::expected<void, std::string>> store_many(const db::SurrealDbClient& client, int count, Make make) {
    for (int start = 0; start < count; start += kBatch) {
        std::vector<T> batch;
        for (int i = start; i < std::min(count, start + kBatch); ++i) batch.push_back(make(i));
        auto stored = co_await client.store_items(batch);
        if (!stored) co_return std::unexpected(stored.error().debug());
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> seed_dashboard(const db::SurrealDbClient& client,
                                                                 const std::string& user_id) {
    namespace types = common::storage::types;
    std::string text(400, 'x');
    auto contents = co_await store_many<types::TextContent>(client, kContents, [&](int i) {
        return types::TextContent::make(std::to_string(i) + " " + text, "context of " + std::to_string(i),
                                        "category " + std::to_string(i % 7), std::nullopt, std::nullopt, user_id);
    });
    if (!contents) co_return contents;
    auto later = types::utc_now() + std::chrono::hours(24);
    co_return co_await store_many<types::IngestionTask>(client, kTasks, [&](int i) {
        auto task = types::IngestionTask::make(
            types::IngestionPayload{types::IngestionPayload::Text{"task " + std::to_string(i), "c", "k", user_id}},
            user_id);
        task.state = types::TaskState::Failed;
        task.attempts = 1;
        task.error_message = "waiting";
        task.scheduled_at = later;
        return task;
    });
}

asio::awaitable<std::expected<std::string, std::string>> seed(bool api_key, bool dashboard) {
    auto config = common::utils::config::get_config();
    if (!config) co_return std::unexpected(config.error().debug());
    auto connected = co_await db::SurrealDbClient::connect(config->surrealdb_address, config->surrealdb_username,
                                                           config->surrealdb_password, config->surrealdb_namespace,
                                                           config->surrealdb_database);
    if (!connected) co_return std::unexpected(connected.error().debug());
    auto store = co_await db::create_session_store(*connected);
    if (!store) co_return std::unexpected(store.error().debug());

    common::storage::types::User user;
    user.id = std::string(kUserId);
    user.email = user.id + "@example.com";
    user.password = "not-a-hash";
    user.timezone = "UTC";
    auto stored = co_await connected->store_item(user);
    if (!stored) co_return std::unexpected(stored.error().debug());
    if (dashboard)
        if (auto seeded = co_await seed_dashboard(*connected, user.id); !seeded) co_return std::unexpected(seeded.error());
    if (api_key) {
        auto key = co_await common::storage::types::User::set_api_key(user.id, *connected);
        if (!key) co_return std::unexpected(key.error().debug());
        co_return std::move(*key);
    }

    auto id = db::new_session_id();
    if (!id) co_return std::unexpected(id.error().debug());
    db::SessionRecord record{*id, {{std::string(html_router::session::kUserSessionKey), user.id}}, false,
                             store->expiry_from_now(false)};
    auto saved = co_await store->save(record);
    if (!saved) co_return std::unexpected(saved.error().debug());
    co_return "session=" + *id;
}

}  // namespace

int main(int argc, char** argv) {
    bool api_key = argc > 1 && std::string_view(argv[1]) == "--api-key";
    bool dashboard = argc > 1 && std::string_view(argv[1]) == "--dashboard";
    asio::io_context context;
    auto future = asio::co_spawn(context, seed(api_key, dashboard), asio::use_future);
    context.run();
    auto cookie = future.get();
    if (!cookie) {
        std::fprintf(stderr, "seed_signed_in: %s\n", cookie.error().c_str());
        return 1;
    }
    std::printf("%s\n", cookie->c_str());
    return 0;
}
