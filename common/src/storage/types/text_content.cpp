/*
 * Builds a new content record in memory from the caller's values, on top of what new_record sets;
 * file_info and url_info are independent, so a record may carry either, both or neither.
 */
#include "common/storage/types/text_content.hpp"

namespace common::storage::types {

TextContent TextContent::make(std::string text, std::optional<std::string> context, std::string category,
                              std::optional<FileInfo> file_info, std::optional<UrlInfo> url_info,
                              std::string user_id) {
    auto content = new_record<TextContent>();
    content.text = std::move(text);
    content.file_info = std::move(file_info);
    content.url_info = std::move(url_info);
    content.context = std::move(context);
    content.category = std::move(category);
    content.user_id = std::move(user_id);
    return content;
}

}  // namespace common::storage::types
