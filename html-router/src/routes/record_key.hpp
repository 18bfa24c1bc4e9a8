#pragma once
// Ids that arrive in queries and forms, where nothing keeps them from being empty.

#include <string_view>

namespace html_router::routes {

// Whether the text can be a record's key at all. The engine refuses an empty key as a failed
// statement; such an id names no record and is answered as a missing one, without a log line.
inline bool can_name_record(std::string_view id) { return !id.empty(); }

}  // namespace html_router::routes
