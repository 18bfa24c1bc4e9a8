#pragma once
// The state of the JSON API: built once at start-up from the web state's database handle and a
// copy of the configuration, read-only afterwards. Handlers read it with State<ApiState>.

#include <memory>

#include "common/storage/db.hpp"
#include "common/utils/config.hpp"

namespace api_router {

struct ApiState {
    std::shared_ptr<const common::storage::db::SurrealDbClient> db_handle;
    common::utils::config::AppConfig config;

    const common::storage::db::SurrealDbClient& db() const { return *db_handle; }
};

}  // namespace api_router
