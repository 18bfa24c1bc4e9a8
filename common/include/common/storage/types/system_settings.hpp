#pragma once
// The runtime settings an administrator changes while the system runs: the one record
// system_settings:current, seeded by the first migration and never created or deleted here.
// Every reader loads it anew, so a change applies to the very next use.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

namespace asio = boost::asio;
using db::SurrealDbClient;

struct SystemSettings {
    std::string id;  // always "current"
    bool registrations_enabled = false;
    bool require_email_verification = false;  // stored and carried; nothing consults it
    std::string query_model;
    std::string processing_model;
    std::string embedding_model;
    std::uint32_t embedding_dimensions = 0;
    std::string query_system_prompt;
    std::string ingestion_system_prompt;
    std::string image_processing_model;
    std::string image_processing_prompt;
    std::string voice_processing_model;

    static constexpr std::string_view table_name = "system_settings";
    static constexpr auto fields() {
        using S = SystemSettings;
        return std::tuple{id_field<S>(),
                          field("registrations_enabled", &S::registrations_enabled),
                          field("require_email_verification", &S::require_email_verification),
                          field("query_model", &S::query_model),
                          field("processing_model", &S::processing_model),
                          field("embedding_model", &S::embedding_model),
                          field("embedding_dimensions", &S::embedding_dimensions),
                          field("query_system_prompt", &S::query_system_prompt),
                          field("ingestion_system_prompt", &S::ingestion_system_prompt),
                          field("image_processing_model", &S::image_processing_model),
                          field("image_processing_prompt", &S::image_processing_prompt),
                          field("voice_processing_model", &S::voice_processing_model)};
    }
    bool operator==(const SystemSettings&) const = default;

    // NotFound "System settings not found" when the record is missing; a record that does not
    // read (a field missing, dimensions outside u32) is AppError::Database.
    static asio::awaitable<Result<SystemSettings>> get_current(const SurrealDbClient& db);

    // Writes only the fields in which `changed` differs from `loaded` (the copy its caller read
    // and edited), so two administrators editing different fields both keep their change; gives
    // the record after the change. No record: Validation "Something went wrong updating the
    // settings".
    static asio::awaitable<Result<SystemSettings>> update(const SystemSettings& loaded, const SystemSettings& changed,
                                                          const SurrealDbClient& db);
};

}  // namespace common::storage::types
