#pragma once
// Brings a database to the current schema, at every start of both programs: checks the embedded
// definitions, reads the applied migrations from script_migration and runs each pending one in
// its own transaction with the schema of its time. A failure stops the run; what committed stays.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/storage/migrations/bundle.hpp"
#include "common/storage/migrations/error.hpp"

namespace common::storage::migrations {

namespace asio = boost::asio;

struct StatementResult {
    bool ok = true;
    std::string error;             // the database's text when !ok
    nlohmann::ordered_json value;  // the statement's result when ok
};

struct QueryParam {
    std::string name;
    std::string value;
};

using QueryAnswer = std::expected<std::vector<StatementResult>, std::string>;

// What the runner needs of a database session: one query with text parameters, answered with
// one result per statement, or the text of a failure of the request as a whole (no connection,
// a text that does not parse).
class MigrationDatabase {
public:
    virtual ~MigrationDatabase() = default;
    virtual asio::awaitable<QueryAnswer> query(std::string_view text, std::span<const QueryParam> params) = 0;
};

// The whole procedure over `files` (the embedded MIGRATIONS_DIR unless a test gives others).
// The error's message is the runner's failure text; the database handle reports it as
// AppError::InternalError.
asio::awaitable<MigrationResult<void>> apply_migrations(MigrationDatabase& db,
                                               std::span<const BundleFile> files = migrations_dir());

}  // namespace common::storage::migrations
