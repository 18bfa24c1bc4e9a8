#pragma once
// The background re-embedding that a change of the embedding dimensions starts: every chunk and
// entity of every user gets a vector of the new model and length. One runs at a time in the
// process; a claim is held from before the settings are written until the run ends (also when the
// run is abandoned with the program).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/storage/db.hpp"
#include "platform/openai/client.hpp"

namespace html_router::routes {

class ReembeddingClaim {
public:
    // None while another run holds its claim.
    static std::optional<ReembeddingClaim> try_claim();
    static bool running();

    ReembeddingClaim(ReembeddingClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ReembeddingClaim& operator=(ReembeddingClaim&&) = delete;
    ~ReembeddingClaim();

private:
    ReembeddingClaim() : held_(true) {}
    bool held_;
};

// Chunks first, then entities whatever became of the chunks; failures are logged at ERROR.
boost::asio::awaitable<void> run_reembedding_task(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                  std::shared_ptr<const platform::openai::Client> ai, std::string model,
                                                  std::uint32_t dimensions, ReembeddingClaim claim);

}  // namespace html_router::routes
