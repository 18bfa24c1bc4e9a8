#include "common/storage/types/user.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <exception>
#include <set>

#include "common/storage/db.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace {

namespace log = platform::log;

constexpr std::string_view kLogTarget = "common::storage::types::user";

// The zoneinfo folder also holds files that no IANA release names: the machine's own zone
// ("localtime", which follows whatever the host is set to) and zic's rules of POSIX strings.
bool is_iana_name(std::string_view name) {
    return name != "localtime" && name != "posixrules" && !name.starts_with("posix/") && !name.starts_with("right/");
}

// Zone and link names of the system's tz database, read once (read from the system's zoneinfo
// folder, links are zones of their own).
const std::set<std::string, std::less<>>& zone_names() {
    static const auto names = [] {
        std::set<std::string, std::less<>> out;
        try {
            const auto& db = date::get_tzdb();
            for (const auto& zone : db.zones) {
                if (is_iana_name(zone.name())) out.insert(std::string(zone.name()));
            }
#if !USE_OS_TZDB
            for (const auto& link : db.links) out.insert(std::string(link.name()));
#endif
        } catch (const std::exception& failure) {
            // Without a tz database every name is unknown and users get UTC.
            log::error(kLogTarget, "Time zone database unavailable", {{"error", failure.what()}});
        }
        return out;
    }();
    return names;
}

}  // namespace

std::string validate_timezone(std::string_view name) {
    if (zone_names().contains(name)) return std::string(name);
    log::warn(kLogTarget, fmt::format("Invalid timezone '{}' received, defaulting to UTC", name));
    return "UTC";
}

std::vector<std::string> timezone_names() {
    const auto& names = zone_names();
    return {names.begin(), names.end()};
}

std::string api_key_digest(std::string_view api_key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(api_key.data(), api_key.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

asio::awaitable<Result<User>> User::load_user(std::string user_id, const db::SurrealDbClient& db) {
    auto user = co_await db.get_item<User>(std::move(user_id));
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (!*user) co_return std::unexpected(AppError::not_found("User not found"));
    co_return std::move(**user);
}

}  // namespace common::storage::types
