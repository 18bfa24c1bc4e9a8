#pragma once
// The migration runner over the database client's session: the database handle's
// apply_migrations calls apply_migrations(client) and reports a failure as
// AppError::InternalError with the error's message.

#include "common/storage/migrations/runner.hpp"
#include "platform/surreal/client.hpp"

namespace common::storage::migrations {

// Shares the client's connection, sign-in and namespace/database selection.
class SurrealMigrationDatabase final : public MigrationDatabase {
public:
    explicit SurrealMigrationDatabase(platform::surreal::Client client) : client_(std::move(client)) {}
    asio::awaitable<QueryAnswer> query(std::string_view text, std::span<const QueryParam> params) override;

private:
    platform::surreal::Client client_;
};

// The procedure over MIGRATIONS_DIR, on a client that is signed in and has its database selected.
asio::awaitable<MigrationResult<void>> apply_migrations(const platform::surreal::Client& client);

}  // namespace common::storage::migrations

