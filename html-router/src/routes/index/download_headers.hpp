#pragma once
// The headers of a file download.

#include <string>
#include <string_view>

namespace html_router::routes {

// "attachment; filename=\"…\"" with a printable-ASCII stand-in ("_" for every other byte, for
// '"' and '\\'), followed by RFC 6266 "filename*=UTF-8''…" with the name percent-encoded
// whenever the stand-in differs from the name. Never holds a control character.
std::string attachment_disposition(std::string_view file_name);

// The stored type when it is a plain "type/subtype[; parameters]" text of visible ASCII,
// otherwise "application/octet-stream".
std::string download_content_type(std::string_view mime_type);

}  // namespace html_router::routes
