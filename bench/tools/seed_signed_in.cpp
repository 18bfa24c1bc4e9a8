// Writes a user and a session signed in as that user straight into the database `main` uses
// (the same SURREALDB_* environment), and prints the Cookie header value "session=<id>"; with
// "--api-key", issues the user an API key instead and prints the key. There is no sign-up page
// yet, so the serving benchmarks sign in this way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <expected>
#include <string>

#include "common/storage/db.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/config.hpp"
#include "html_router/session/auth_session.hpp"

namespace {

namespace asio = boost::asio;
namespace db = common::storage::db;

constexpr std::string_view kUserId = "bench-user";

asio::awaitable<std::expected<std::string, std::string>> seed(bool api_key) {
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
    asio::io_context context;
    auto future = asio::co_spawn(context, seed(api_key), asio::use_future);
    context.run();
    auto cookie = future.get();
    if (!cookie) {
        std::fprintf(stderr, "seed_signed_in: %s\n", cookie.error().c_str());
        return 1;
    }
    std::printf("%s\n", cookie->c_str());
    return 0;
}
