#pragma once
// The parameters every per-user query of `User` starts from.

#include <string>
#include <string_view>

#include "platform/surreal/value.hpp"

namespace common::storage::types {

// The table bound under `table_key` ("table" or "table_name", as the statement reads it) and
// the user's id under "user_id".
inline platform::surreal::Object owner_params(std::string_view table_key, std::string_view table, std::string user_id) {
    platform::surreal::Object params;
    params.append(std::string(table_key), std::string(table));
    params.append("user_id", std::move(user_id));
    return params;
}

}  // namespace common::storage::types
