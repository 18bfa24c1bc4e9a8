// One re-embedding (staging both tables, then the switch) in a process of its own, so a test can
// kill it at a moment of its choosing and start another. The lease is the test's: it names the
// holder.
//
//   reembedding_run ADDRESS NAMESPACE DATABASE MODEL_BASE_URL MODEL DIMENSIONS BATCH_SIZE WORKER
//
// The root credentials come from SURREALDB_USERNAME and SURREALDB_PASSWORD. Exits 0 when the run
// completed, 1 when it failed, 2 on bad arguments.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/storage/db.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace {

namespace asio = boost::asio;
using common::storage::db::SurrealDbClient;
using common::storage::types::TextChunk;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

asio::awaitable<int> reembed(char** argv) {
    auto db = co_await SurrealDbClient::connect(argv[1], env("SURREALDB_USERNAME"), env("SURREALDB_PASSWORD"), argv[2],
                                                argv[3]);
    if (!db) {
        std::fprintf(stderr, "connect: %s\n", db.error().debug().c_str());
        co_return 1;
    }
    platform::openai::Client ai("key", argv[4]);
    common::storage::types::ReembeddingOptions options{.retry_waits = {},
                                                       .batch_size = std::stoul(argv[7])};
    const auto dimensions = static_cast<std::uint32_t>(std::stoul(argv[6]));
    auto done = co_await TextChunk::update_all_embeddings(*db, ai, argv[5], dimensions, options);
    if (done) done = co_await common::storage::types::KnowledgeEntity::update_all_embeddings(*db, ai, argv[5], dimensions,
                                                                                            options);
    if (!done) {
        std::fprintf(stderr, "re-embedding: %s\n", done.error().debug().c_str());
        co_return 1;
    }
    auto switched = co_await common::storage::types::switch_embeddings(*db, ai, argv[5], dimensions, argv[8], options);
    if (!switched) std::fprintf(stderr, "switch: %s\n", switched.error().debug().c_str());
    co_return switched && *switched == common::storage::types::SwitchOutcome::Switched ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    asio::io_context io;
    asio::co_spawn(io, reembed(argv), [](std::exception_ptr failure, int code) {
        std::fflush(nullptr);
        std::_Exit(failure ? 1 : code);
    });
    io.run();
    return 1;
}
