#pragma once
// What every administration handler does first.

#include "common/storage/types/user.hpp"

namespace html_router::routes {

// Others are sent to "/" before anything is read or written.
inline bool is_admin(const common::storage::types::User& user) { return user.admin; }

}  // namespace html_router::routes
