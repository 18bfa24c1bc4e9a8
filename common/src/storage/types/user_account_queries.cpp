// Account operations: sign-up, sign-in, password, API key and time zone.

#include <algorithm>

#include "common/storage/db.hpp"
#include "common/storage/types/user.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kRegistrationsOpen =
    "SELECT registrations_enabled FROM type::thing($settings_table, $settings_id);";

// The count and the create share one transaction. Under snapshot isolation two first sign-ups
// would both count zero, so the first account also writes one record every other first sign-up
// writes too: only one of them commits, the others fail as retryable and count again.
constexpr std::string_view kCreateUser =
    "BEGIN TRANSACTION;\n"
    "LET $count = (SELECT count() FROM type::table($table))[0].count;\n"
    "IF $count < 1 { UPDATE type::thing($settings_table, $settings_id) SET first_admin_id = $id };\n"
    "CREATE type::thing('user', $id) SET\n"
    "    email = $email,\n"
    "    password = crypto::argon2::generate($password),\n"
    "    admin = $count < 1,\n"
    "    anonymous = false,\n"
    "    created_at = $created_at,\n"
    "    updated_at = $updated_at,\n"
    "    timezone = $timezone;\n"
    "COMMIT TRANSACTION;";
// BEGIN has no answer of its own, so the LET is statement 0, the IF is 1 and the CREATE is 2. A
// statement added before the CREATE shifts this index.
constexpr std::size_t kCreateStatement = 2;
// Counts transactions, not repeats: the first try and up to seven more.
constexpr int kCreateTries = 8;
// Looked for inside the database's message, which is the only sign of a conflict that the retry
// loop goes by. With another wording, conflicts would be reported at once instead of tried again.
constexpr std::string_view kRetryable = "This transaction can be retried";

// The comparison runs whether or not the address has an account, so the answer's time does not
// tell an unknown address from a wrong password.
constexpr std::string_view kAuthenticate =
    "LET $found = (SELECT * FROM user WHERE email = $email LIMIT 1)[0];\n"
    "LET $matches = crypto::argon2::compare(IF $found { $found.password } ELSE { $no_account_hash }, $password);\n"
    "RETURN IF $found AND $matches { $found } ELSE { NONE };";
// The two LETs are statements 0 and 1; the RETURN with the account or NONE is 2.
constexpr std::size_t kAuthenticateStatement = 2;

// The check and the change are one statement: no other change can land between them.
constexpr std::string_view kPatchPassword =
    "UPDATE type::thing('user', $id) SET password = crypto::argon2::generate($new_password) "
    "WHERE crypto::argon2::compare(password, $old_password) RETURN id";

// The column holds the digest of a key, so $api_key must be bound to api_key_digest of the
// presented key, not to the key itself.
constexpr std::string_view kFindByApiKey = "SELECT * FROM user WHERE api_key = $api_key LIMIT 1";

constexpr std::string_view kSetApiKey = "UPDATE type::thing('user', $id) SET api_key = $api_key RETURN AFTER";

// Without a RETURN clause UPDATE answers with the changed records, from which require_updated sees
// whether an account matched.
constexpr std::string_view kUpdateTimezone = "UPDATE type::thing('user', $user_id) SET timezone = $timezone";

constexpr std::string_view kApiKeyPrefix = "vk_";

// The password update returns only the id, so its rows are read into this instead of a full User.
struct ChangedRow {
    std::string id;
    static constexpr auto fields() { return std::tuple{id_field<ChangedRow>()}; }
};

struct RegistrationSetting {
    bool registrations_enabled = false;
    static constexpr auto fields() {
        return std::tuple{field("registrations_enabled", &RegistrationSetting::registrations_enabled)};
    }
};

// The check for open registrations and the sign-up transaction both address the settings record
// through these two parameters, so they cannot drift apart.
void bind_settings_record(surreal::Object& params) {
    params.append("settings_table", "system_settings");
    params.append("settings_id", "current");
}

// Only a stored true lets the sign-up go on: a missing settings record is NotFound, and a stored
// false is an auth error.
asio::awaitable<Result<void>> require_open_registrations(const db::SurrealDbClient& db) {
    surreal::Object params;
    bind_settings_record(params);
    auto answer = co_await db.query(kRegistrationsOpen, std::move(params));
    auto setting = take_one<RegistrationSetting>(answer, 0);
    if (!setting) co_return std::unexpected(std::move(setting.error()));
    if (!*setting) co_return std::unexpected(AppError::not_found("System settings not found"));
    if (!(*setting)->registrations_enabled) co_return std::unexpected(AppError::auth("Registration is not allowed"));
    co_return Result<void>{};
}

// An update that matched no account changed nothing: NotFound, never success.
Result<void> require_updated(Result<std::vector<User>> updated) {
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (updated->empty()) return std::unexpected(AppError::not_found("User not found"));
    return {};
}

// An error without a database payload gives a null pointer here and counts as final.
bool retryable(const AppError& error) {
    const auto* failure = error.payload<surreal::Error>();
    return failure && failure->message.find(kRetryable) != std::string::npos;
}

// A fresh key: the prefix and the 32 hexadecimal digits of a UUID v4 from OpenSSL's random source.
std::string new_api_key() {
    auto uuid = new_uuid_v4();
    // A UUID is 36 characters with 4 hyphens, so 32 digits remain and the key has 35 characters
    // with its prefix.
    std::erase(uuid, '-');
    return std::string(kApiKeyPrefix) + uuid;
}

}  // namespace

asio::awaitable<Result<User>> User::create_new(std::string email, std::string password, const db::SurrealDbClient& db,
                                               std::string timezone) {
    auto open = co_await require_open_registrations(db);
    if (!open) co_return std::unexpected(std::move(open.error()));
    // An unknown zone name does not fail the sign-up: "Mars/Base" would be stored as "UTC".
    auto zone = validate_timezone(timezone);

    // Each round rebuilds the parameters, because the query takes them over; email and password
    // are therefore copied, not moved. It also takes a new id and a new time. Only a retryable
    // conflict leads to another round; any other error, or the eighth conflict, is returned.
    for (int attempt = 1;; ++attempt) {
        auto now = utc_now();
        surreal::Object params;
        params.append("table", std::string(table_name));
        bind_settings_record(params);
        params.append("id", new_uuid_v4());
        params.append("email", email);
        params.append("password", password);
        params.append("created_at", serialize_datetime(now));
        params.append("updated_at", serialize_datetime(now));
        params.append("timezone", zone);
        auto answer = co_await db.query(kCreateUser, std::move(params));
        // The whole answer is checked before the CREATE is read, since a failure at another
        // statement, COMMIT included, means that no account was stored.
        auto ok = expect_all_ok(answer);
        if (!ok) {
            if (attempt < kCreateTries && retryable(ok.error())) continue;
            co_return std::unexpected(std::move(ok.error()));
        }
        auto user = take_one<User>(answer, kCreateStatement);
        if (!user) co_return std::unexpected(std::move(user.error()));
        if (!*user) co_return std::unexpected(AppError::auth("User failed to create"));
        co_return std::move(**user);
    }
}

asio::awaitable<Result<User>> User::authenticate(std::string email, std::string password,
                                                 const db::SurrealDbClient& db) {
    surreal::Object params;
    params.append("email", std::move(email));
    params.append("password", std::move(password));
    params.append("no_account_hash", std::string(no_account_hash));
    auto answer = co_await db.query(kAuthenticate, std::move(params));
    auto user = take_one<User>(answer, kAuthenticateStatement);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // An unknown address and a wrong password both end as NONE and get the same error text.
    if (!*user) co_return std::unexpected(AppError::auth("User failed to authenticate"));
    co_return std::move(**user);
}

asio::awaitable<Result<void>> User::patch_password(std::string user_id, std::string old_password,
                                                   std::string new_password, const db::SurrealDbClient& db) {
    surreal::Object params;
    params.append("id", std::move(user_id));
    params.append("old_password", std::move(old_password));
    params.append("new_password", std::move(new_password));
    auto answer = co_await db.query(kPatchPassword, std::move(params));
    auto changed = take_all<ChangedRow>(answer, 0);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // No row means that the WHERE clause matched nothing, so the stored password is unchanged.
    if (changed->empty()) co_return std::unexpected(AppError::auth("User failed to authenticate"));
    co_return Result<void>{};
}

asio::awaitable<Result<std::optional<User>>> User::find_by_api_key(std::string api_key,
                                                                   const db::SurrealDbClient& db) {
    surreal::Object params;
    params.append("api_key", api_key_digest(api_key));
    auto answer = co_await db.query(kFindByApiKey, std::move(params));
    // No match is an empty optional, not an error, so the caller decides what an unknown key
    // means.
    co_return take_one<User>(answer, 0);
}

asio::awaitable<Result<std::string>> User::set_api_key(std::string user_id, const db::SurrealDbClient& db) {
    auto key = new_api_key();
    surreal::Object params;
    params.append("id", std::move(user_id));
    params.append("api_key", api_key_digest(key));
    auto answer = co_await db.query(kSetApiKey, std::move(params));
    auto user = take_one<User>(answer, 0);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (!*user) co_return std::unexpected(AppError::auth("User not found"));
    // Only the digest was stored, so the key itself can be handed out just this once. The new
    // digest replaces the former one, so a former key stops matching.
    co_return key;
}

asio::awaitable<Result<std::string>> User::update_timezone(std::string user_id, std::string timezone,
                                                           const db::SurrealDbClient& db) {
    auto zone = validate_timezone(timezone);
    surreal::Object params;
    params.append("user_id", std::move(user_id));
    params.append("timezone", zone);
    auto answer = co_await db.query(kUpdateTimezone, std::move(params));
    auto updated = require_updated(take_all<User>(answer, 0));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // Gives back the zone that was stored, which is UTC when the given name was unknown, so it can
    // differ from the caller's input.
    co_return zone;
}

}  // namespace common::storage::types
