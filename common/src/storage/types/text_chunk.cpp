#include "common/storage/types/text_chunk.hpp"

namespace common::storage::types {

TextChunk TextChunk::make(std::string source_id, std::string chunk, std::vector<float> embedding,
                          std::string user_id) {
    auto now = utc_now();
    return TextChunk{.id = new_uuid_v4(),
                     .created_at = now,
                     .updated_at = now,
                     .source_id = std::move(source_id),
                     .chunk = std::move(chunk),
                     .embedding = std::move(embedding),
                     .user_id = std::move(user_id)};
}

}  // namespace common::storage::types
