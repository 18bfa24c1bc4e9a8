// Deleting an account with everything it owns.

#include "common/storage/db.hpp"
#include "common/storage/store.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/config.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kLogTarget = "common::storage::types::user";

// Without an administrator nobody could reach the administration again.
constexpr std::string_view kOnlyAdministrator =
    "You are the only administrator, so this account cannot be deleted while no other administrator exists.";

// One transaction: a failure leaves every record in place, and the check of the other
// administrators sees the same records as the deletion. Messages belong to the user through
// their conversation; relationships carry the owner in their metadata.
constexpr std::string_view kDeleteAccount =
    "BEGIN TRANSACTION;\n"
    "IF (SELECT VALUE id FROM user WHERE id = type::thing('user', $user_id) AND admin = true) != [] "
    "AND (SELECT VALUE id FROM user WHERE admin = true AND id != type::thing('user', $user_id) LIMIT 1) = [] "
    "{ THROW $only_administrator; };\n"
    "DELETE message WHERE conversation_id IN (SELECT VALUE record::id(id) FROM conversation WHERE user_id = $user_id);\n"
    "DELETE conversation WHERE user_id = $user_id;\n"
    "DELETE relates_to WHERE metadata.user_id = $user_id;\n"
    "DELETE text_chunk WHERE user_id = $user_id;\n"
    "DELETE knowledge_entity WHERE user_id = $user_id;\n"
    "DELETE text_content WHERE user_id = $user_id;\n"
    "DELETE file WHERE user_id = $user_id;\n"
    "DELETE ingestion_task WHERE user_id = $user_id;\n"
    "DELETE scratchpad WHERE user_id = $user_id;\n"
    "DELETE type::thing('user', $user_id);\n"
    "COMMIT TRANSACTION;";

}  // namespace

asio::awaitable<Result<void>> User::delete_account(std::string user_id, const db::SurrealDbClient& db,
                                                   const utils::config::AppConfig& config) {
    surreal::Object params;
    params.append("user_id", user_id);
    params.append("only_administrator", std::string(kOnlyAdministrator));
    auto answer = co_await db.query(std::string(kDeleteAccount), std::move(params));
    auto deleted = expect_all_ok(answer);
    if (!deleted) {
        if (deleted.error().display().find(kOnlyAdministrator) != std::string::npos)
            co_return std::unexpected(AppError::validation(std::string(kOnlyAdministrator)));
        co_return std::unexpected(std::move(deleted.error()));
    }

    // Every stored object of a user lies below the user's id.
    auto removed = co_await store::delete_prefix_at(user_id, config);
    if (!removed)
        platform::log::error(kLogTarget, "Failed to remove the stored files of a deleted account",
                             {{"user_id", user_id}, {"error", removed.error().display()}});
    co_return Result<void>{};
}

}  // namespace common::storage::types
