#include "common/storage/types/text_content.hpp"

namespace common::storage::types {

TextContent TextContent::make(std::string text, std::optional<std::string> context, std::string category,
                              std::optional<FileInfo> file_info, std::optional<UrlInfo> url_info,
                              std::string user_id) {
    auto now = utc_now();
    return TextContent{.id = new_uuid_v4(),
                       .created_at = now,
                       .updated_at = now,
                       .text = std::move(text),
                       .file_info = std::move(file_info),
                       .url_info = std::move(url_info),
                       .context = std::move(context),
                       .category = std::move(category),
                       .user_id = std::move(user_id)};
}

}  // namespace common::storage::types
