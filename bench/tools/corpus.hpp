#pragma once
// A user's knowledge of a given size for the benchmarks, written straight into the database in
// bound INSERT batches: contents of 10 chunks of 60 words each, 5-10 entities per content, graph
// degree 2-20, random unit vectors. Most words come from a small vocabulary, so a few of them make
// a query that matches nearly every chunk; each content also has a topic of three words drawn from
// thousands, in each of its chunks and entity descriptions, so a query of a topic is selective, as
// a question about one document is.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "common/storage/db.hpp"

namespace bench {

struct Corpus {
    std::size_t chunks = 0;
    std::size_t dims = 0;
};

// Words of the corpus' vocabulary, separated by spaces.
std::string words(std::mt19937& rng, int count);

// The topic of content `content` (0 up to chunks / 10) of a user seeded by seed_user.
std::string topic_of(const std::string& user, std::size_t content);

std::vector<float> unit_vector(std::mt19937& rng, std::size_t dims);

// One user's contents, chunks, entities and edges; returns the rows written. Throws on a failed write.
boost::asio::awaitable<std::size_t> seed_user(const common::storage::db::SurrealDbClient& db, const Corpus& corpus,
                                              const std::string& user, std::mt19937& rng);

// An index of a seeded table as the schema defined it.
struct DeferredIndex {
    std::string table;
    std::string name;
    std::string definition;
};

// Removes the vector and full-text indexes of the chunk and entity tables, which must still be
// empty, and returns their definitions. Seeding under them costs every row its share of each
// index; built afterwards they index the rows side by side. Throws on a failed statement.
boost::asio::awaitable<std::vector<DeferredIndex>> defer_search_indexes(const common::storage::db::SurrealDbClient& db);

// Defines the indexes again as they were, built CONCURRENTLY all at once, and waits until each has
// indexed every row. Throws when one fails or a statement fails.
boost::asio::awaitable<void> build_deferred_indexes(const common::storage::db::SurrealDbClient& db,
                                                    const std::vector<DeferredIndex>& indexes);

}  // namespace bench
