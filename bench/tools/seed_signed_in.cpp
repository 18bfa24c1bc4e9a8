// Writes a user and a session signed in as that user straight into the database `main` uses
// (the same SURREALDB_* environment), and prints the Cookie header value "session=<id>". Options:
//   --api-key          issues the user an API key instead and prints the key;
//   --dashboard        gives the user 1,000 text contents and 200 unfinished tasks (Failed, retried
//                      a day from now, so no worker takes them) for the dashboard to show;
//   --knowledge N      gives the user N chunks (a multiple of 10) with their entities and relationships;
//   --task-ids FILE    writes the ids of the dashboard's tasks to FILE, one a line.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <expected>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/storage/db.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/config.hpp"
#include "html_router/session/auth_session.hpp"
#include "tools/corpus.hpp"

namespace {

namespace asio = boost::asio;
namespace db = common::storage::db;

constexpr std::string_view kUserId = "bench-user";
constexpr int kContents = 1000;
constexpr int kTasks = 200;
// Sets how many items store_many hands to one store_items call: 1,000 contents go in 10 calls and
// 200 tasks in 2.
constexpr int kBatch = 100;
constexpr std::size_t kDimensions = 1536;

struct Options {
    bool api_key = false;
    bool dashboard = false;
    std::size_t knowledge_chunks = 0;
    std::string task_ids_file;
};

// Writes in batches of one transaction each.
template <class T, class Make>
asio::awaitable<std::expected<void, std::string>> store_many(const db::SurrealDbClient& client, int count, Make make) {
    // Each pass covers the half-open range from start to min(count, start + kBatch), so a count
    // that is not a multiple of 100 ends with a shorter batch, and a count of 0 writes nothing.
    // The first failed batch ends the loop. Batches before it stay stored, as nothing here undoes
    // them.
    for (int start = 0; start < count; start += kBatch) {
        std::vector<T> batch;
        for (int i = start; i < std::min(count, start + kBatch); ++i) batch.push_back(make(i));
        auto stored = co_await client.store_items(batch);
        if (!stored) co_return std::unexpected(stored.error().debug());
    }
    co_return std::expected<void, std::string>{};
}

// Appends the task ids to task_ids in creation order. The reference parameters must outlive the
// coroutine, which holds because seed awaits it at once and keeps the client, user and vector in
// its own frame meanwhile.
asio::awaitable<std::expected<void, std::string>> seed_dashboard(const db::SurrealDbClient& client,
                                                                 const std::string& user_id,
                                                                 std::vector<std::string>& task_ids) {
    namespace types = common::storage::types;
    std::string text(400, 'x');
    auto contents = co_await store_many<types::TextContent>(client, kContents, [&](int i) {
        // The leading number makes each text distinct although the 400-character filler is shared.
        // The remainder i % 7 spreads the contents over seven categories, "category 0" to
        // "category 6", so content 9 lands in category 2.
        return types::TextContent::make(std::to_string(i) + " " + text, "context of " + std::to_string(i),
                                        "category " + std::to_string(i % 7), std::nullopt, std::nullopt, user_id);
    });
    if (!contents) co_return contents;
    // Computed once, so all the tasks share the same scheduled time.
    auto later = types::utc_now() + std::chrono::hours(24);
    co_return co_await store_many<types::IngestionTask>(client, kTasks, [&](int i) {
        auto task = types::IngestionTask::make(
            types::IngestionPayload{types::IngestionPayload::Text{"task " + std::to_string(i), "c", "k", user_id}},
            user_id);
        task.state = types::TaskState::Failed;
        task.attempts = 1;
        task.error_message = "waiting";
        task.scheduled_at = later;
        // The id is noted when the task is built, before its batch is stored. If a batch fails,
        // seed returns the error before it reaches write_lines, so ids of unstored tasks don't get
        // into the file.
        task_ids.push_back(task.id);
        return task;
    });
}

asio::awaitable<std::expected<void, std::string>> seed_knowledge(const db::SurrealDbClient& client,
                                                                 const std::string& user_id, std::size_t chunks) {
    // The fixed seed makes the generator yield the same number sequence on every run.
    std::mt19937 rng(42);
    // A std::exception thrown while seeding is turned into the error string that the other steps
    // return, so seed handles them all alike.
    try {
        co_await bench::seed_user(client, bench::Corpus{chunks, kDimensions}, user_id, rng);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> write_lines(const std::string& file, const std::vector<std::string>& lines) {
    std::ofstream out(file);
    for (const auto& line : lines) out << line << '\n';
    // Closing flushes the buffered lines, so a late write failure shows in the stream state tested
    // next. That one test also covers a file that could not be opened.
    out.close();
    if (!out) return std::unexpected("cannot write " + file);
    return {};
}

// Takes Options by value so the coroutine frame owns them while it is suspended. The steps run in
// order: connect, session store, user, optional data, then the key or session. The credential
// comes last, so one is returned only when all the requested data was stored. An error part way
// leaves the earlier writes in place.
asio::awaitable<std::expected<std::string, std::string>> seed(Options options) {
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
    if (options.dashboard) {
        std::vector<std::string> task_ids;
        if (auto seeded = co_await seed_dashboard(*connected, user.id, task_ids); !seeded)
            co_return std::unexpected(seeded.error());
        // The ids exist only in the dashboard branch, so --task-ids has an effect only together
        // with --dashboard.
        if (!options.task_ids_file.empty())
            if (auto written = write_lines(options.task_ids_file, task_ids); !written)
                co_return std::unexpected(written.error());
    }
    // Zero is both the default and what strtoul gives for text without leading digits, and it
    // means no knowledge is written.
    if (options.knowledge_chunks > 0)
        if (auto seeded = co_await seed_knowledge(*connected, user.id, options.knowledge_chunks); !seeded)
            co_return std::unexpected(seeded.error());
    if (options.api_key) {
        auto key = co_await common::storage::types::User::set_api_key(user.id, *connected);
        if (!key) co_return std::unexpected(key.error().debug());
        // Returns before a session is made: the result is then the bare key, without the
        // "session=" prefix.
        co_return std::move(*key);
    }

    auto id = db::new_session_id();
    if (!id) co_return std::unexpected(id.error().debug());
    // The user id is stored under the key constant taken from html_router, so writer and router
    // share one name. The record's flag and the argument of expiry_from_now are both false and
    // should change together.
    db::SessionRecord record{*id, {{std::string(html_router::session::kUserSessionKey), user.id}}, false,
                             store->expiry_from_now(false)};
    auto saved = co_await store->save(record);
    if (!saved) co_return std::unexpected(saved.error().debug());
    co_return "session=" + *id;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // An option with a value consumes the next argument through ++i. When it stands last, the i +
    // 1 < argc test fails and it falls through to the usage message with exit code 2, as an
    // unknown option does.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--api-key") options.api_key = true;
        else if (arg == "--dashboard") options.dashboard = true;
        else if (arg == "--knowledge" && i + 1 < argc) options.knowledge_chunks = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--task-ids" && i + 1 < argc) options.task_ids_file = argv[++i];
        else {
            std::fprintf(stderr, "usage: seed_signed_in [--api-key] [--dashboard] [--knowledge N] [--task-ids FILE]\n");
            return 2;
        }
    }
    asio::io_context context;
    auto future = asio::co_spawn(context, seed(std::move(options)), asio::use_future);
    // The coroutine runs on this thread inside run(), which returns once no work is left. Calling
    // future.get() before it would block forever. An exception that escapes the coroutine is
    // rethrown by get().
    context.run();
    auto cookie = future.get();
    if (!cookie) {
        std::fprintf(stderr, "seed_signed_in: %s\n", cookie.error().c_str());
        return 1;
    }
    // Standard output carries only the credential and errors go to standard error, so a script can
    // capture the output directly.
    std::printf("%s\n", cookie->c_str());
    return 0;
}
